// The key decoder of the sysop's terminal on any bytes: the same keys come
// out whether the bytes arrive at once or in pieces, and the pending bytes
// stay within the decoder's buffer.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "machine/host/keys.h"

namespace {

bool same_keys(const std::vector<BiosKey>& a, const std::vector<BiosKey>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].scan != b[i].scan || a[i].character != b[i].character)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the size of the pieces.
    size_t piece = size_t(data[0] % 7) + 1;
    ++data;
    --size;

    KeyDecoder whole{};
    std::vector<BiosKey> at_once;
    key_decoder_feed(whole, data, size, at_once);
    fuzz_check(whole.count <= sizeof whole.pending, "the pending bytes fit");
    key_decoder_flush(whole, at_once);

    KeyDecoder pieces{};
    std::vector<BiosKey> in_pieces;
    for (size_t at = 0; at < size; at += piece) {
        key_decoder_feed(pieces, data + at, size - at < piece ? size - at : piece, in_pieces);
        fuzz_check(pieces.count <= sizeof pieces.pending, "the pending bytes fit");
    }
    key_decoder_flush(pieces, in_pieces);
    fuzz_check(same_keys(at_once, in_pieces), "pieces give the keys of the whole");
    return 0;
}
