// 32 nodes posting at once, 16 on each of two hosts that share the TriBBS
// tree on a network file system, beside the same 32 on local disk: the time
// from the start of all to the end of the last, each side its best of a few
// rounds taken in turns. The two hosts are those of tests/two_hosts.sh:
//
//   tests/two_hosts.sh BUILD_DIR --bench [--probe PATH]
//
// runs this with KELV_TWO_HOSTS set; --probe times another build of the
// posting probe (an older one, for a figure before a change).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int nodes_per_host = 16;
constexpr int rounds = 3;
const char* const posted = "Warning Inserted into Message Base!";

std::string probe = KELV_BIN_DIR "/posting_probe";

struct Site {
    std::string views[2];  // the two hosts' paths of one directory
};

void make_tree(const Site& site, int users)
{
    std::vector<FixtureUser> list{{"The Sysop", ""}};
    for (int i = 1; i <= users; ++i)
        list.push_back({"Caller " + std::to_string(i), ""});
    std::filesystem::create_directories(site.views[0]);
    fixture_make_tree(site.views[0] + "/BBS", "C:\\BBS", site.views[0] + "/NODE1", 1, list);
    std::string text;
    for (int line = 0; line < 40; ++line)
        text += "line " + std::to_string(line) + " " + std::string(60, 'x') + "\r\n";
    write_file(site.views[0] + "/kelv.msg", text);
}

// Seconds from the start of all nodes to the end of the last; negative when
// a node did not post.
double round_seconds(const Site& site, int round)
{
    std::vector<Child> nodes;
    int hold[2];
    if (pipe2(hold, O_CLOEXEC) != 0)
        return -1;
    for (int host = 0; host < 2; ++host) {
        for (int node = 0; node < nodes_per_host; ++node) {
            int caller = round * 2 * nodes_per_host + host * nodes_per_host + node + 1;
            nodes.push_back(
                child_start({probe,
                             {"C:\\NODE1", "1", "Caller " + std::to_string(caller), "The Sysop"},
                             {"KELV_DRIVE_C=" + site.views[host], "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"},
                             site.views[host],
                             hold[0]}));
        }
    }
    auto start = std::chrono::steady_clock::now();
    std::string go(nodes.size(), 'g');
    bool started = write(hold[1], go.data(), go.size()) == ssize_t(go.size());
    close(hold[0]);
    close(hold[1]);
    bool all = started;
    for (Child& node : nodes) {
        child_finish(node);
        all = all && node.status == 0 && node.output.find(posted) != std::string::npos;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return all ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--probe") == 0 && i + 1 < argc)
            probe = argv[++i];
    }
    const char* given = std::getenv("KELV_TWO_HOSTS");
    if (!given) {
        std::printf("shared_posting: run by tests/two_hosts.sh BUILD_DIR --bench, which makes the two hosts\n");
        return 0;
    }
    std::istringstream in(given);
    std::string mounts[2];
    in >> mounts[0] >> mounts[1];
    ScratchDir local;
    Site shared{{mounts[0] + "/bench", mounts[1] + "/bench"}};
    Site disk{{local.path + "/bench", local.path + "/bench"}};
    make_tree(shared, (rounds + 1) * 2 * nodes_per_host);
    make_tree(disk, (rounds + 1) * 2 * nodes_per_host);
    double best_shared = 0, best_disk = 0;
    for (int round = 0; round < rounds; ++round) {
        double s = round_seconds(shared, round);
        double d = round_seconds(disk, round);
        if (s < 0 || d < 0) {
            std::printf("shared_posting: a node did not post\n");
            return 1;
        }
        best_shared = round == 0 ? s : std::min(best_shared, s);
        best_disk = round == 0 ? d : std::min(best_disk, d);
    }
    std::printf("32 nodes at once (16 + 16), %s:\n", probe.c_str());
    std::printf("  two hosts on the network file system: %.2f s\n", best_shared);
    std::printf("  one host on local disk (reference):   %.2f s\n", best_disk);
    std::printf("  ratio: %.1f\n", best_shared / best_disk);
    return 0;
}
