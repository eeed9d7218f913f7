/* The start-up benchmark's reference: a door written in plain C for Linux,
 * libc only, that starts as kelv does in the benchmark. It reads the door's
 * configuration (the name given, found as DOS finds it, whatever its case),
 * the node directory it names and TRIBBS.SYS there (C: is KELV_DRIVE_C),
 * takes the caller's line from KELV_COM1=fd:N[,telnet] (non-blocking, sent
 * at once, the telnet greeting on a telnet line), serves its console on the
 * socket KELV_CONSOLE=socket:PATH, sends the title (kelv.cop) and the prompt
 * "-=Hit-A-Key=-", and waits for the caller's key.
 *   c_door CONFIG */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { field_size = 81 };

static const unsigned char greeting[12] = {255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0};

/* The host path of a DOS path (C:\A\B, or a name in the current directory),
 * each part matched without regard to case. */
static int host_path(const char* dos, char* out, size_t size)
{
    const char* drive = getenv("KELV_DRIVE_C");
    const char* rest = dos;
    if (dos[0] && dos[1] == ':') {
        if (!drive)
            return 0;
        snprintf(out, size, "%s", drive);
        rest = dos[2] == '\\' ? dos + 3 : dos + 2;
    } else {
        snprintf(out, size, ".");
    }
    while (*rest) {
        char part[field_size];
        size_t n = strcspn(rest, "\\");
        if (n >= sizeof part)
            return 0;
        memcpy(part, rest, n);
        part[n] = 0;
        rest += n + (rest[n] == '\\');
        DIR* dir = opendir(out);
        struct dirent* entry = NULL;
        while (dir && (entry = readdir(dir)) && strcasecmp(entry->d_name, part) != 0) { }
        size_t used = strlen(out);
        snprintf(out + used, size - used, "/%s", entry ? entry->d_name : part);
        if (dir)
            closedir(dir);
    }
    return 1;
}

/* The file's lines, CR LF or LF ended, into fields of field_size. */
static int read_lines(const char* dos, char fields[][field_size], int count)
{
    char path[4096];
    FILE* f = host_path(dos, path, sizeof path) ? fopen(path, "r") : NULL;
    if (!f)
        return 0;
    for (int i = 0; i < count; ++i) {
        if (!fgets(fields[i], field_size, f))
            fields[i][0] = 0;
        fields[i][strcspn(fields[i], "\r\n")] = 0;
    }
    fclose(f);
    return 1;
}

static int send_all(int fd, const unsigned char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0)
                return 0;
            continue;
        }
        bytes += n;
        size -= (size_t)n;
    }
    return 1;
}

/* The title, telnet encoded on a telnet line: IAC doubled, CR NUL. */
static int send_text(int fd, int telnet, const char* text, size_t size)
{
    unsigned char out[8192];
    for (size_t at = 0; at < size;) {
        size_t n = 0;
        for (; at < size && n + 2 <= sizeof out; ++at) {
            unsigned char c = (unsigned char)text[at];
            out[n++] = c;
            if (telnet && c == 255)
                out[n++] = 255;
            else if (telnet && c == '\r')
                out[n++] = 0;
        }
        if (!send_all(fd, out, n))
            return 0;
    }
    return 1;
}

static int console_listen(const char* setting)
{
    struct sockaddr_un address = {AF_UNIX, {0}};
    if (!setting || strncmp(setting, "socket:", 7) != 0 || strlen(setting + 7) >= sizeof address.sun_path)
        return -1;
    strcpy(address.sun_path, setting + 7);
    unlink(address.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && (bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 4) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char** argv)
{
    char config[8][field_size], caller[19][field_size];
    const char* line = getenv("KELV_COM1");
    if (argc < 2 || !line || strncmp(line, "fd:", 3) != 0) {
        fprintf(stderr, "usage: KELV_COM1=fd:N[,telnet] c_door CONFIG\n");
        return 2;
    }
    if (!read_lines(argv[1], config, 8)) {
        fprintf(stderr, "c_door: cannot read %s\n", argv[1]);
        return 1;
    }
    char drop_file[2 * field_size];
    snprintf(drop_file, sizeof drop_file, "%s\\TRIBBS.SYS", config[1]);
    if (!read_lines(drop_file, caller, 19) || !caller[1][0]) {
        fprintf(stderr, "c_door: cannot read %s\n", drop_file);
        return 1;
    }
    int fd = atoi(line + 3);
    int telnet = strstr(line, ",telnet") != NULL;
    int one = 1;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int console = console_listen(getenv("KELV_CONSOLE"));
    char title_path[4096];
    FILE* title = host_path("KELV.COP", title_path, sizeof title_path) ? fopen(title_path, "rb") : NULL;
    if (!title || (telnet && !send_all(fd, greeting, sizeof greeting)))
        return 1;
    char text[65536];
    for (size_t size; (size = fread(text, 1, sizeof text, title)) > 0;)
        if (!send_text(fd, telnet, text, size))
            return 1;
    fclose(title);
    static const char prompt[] = "-=Hit-A-Key=-";
    if (!send_text(fd, telnet, prompt, sizeof prompt - 1))
        return 1;
    /* A viewer of the console is let go at once; a key, or the caller
     * gone, ends the door. */
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {console, POLLIN, 0}};
    while (poll(waits, console >= 0 ? 2 : 1, -1) >= 0 && !waits[0].revents) {
        int viewer = waits[1].revents ? accept(console, NULL, NULL) : -1;
        if (viewer >= 0)
            close(viewer);
    }
    if (console >= 0)
        unlink(getenv("KELV_CONSOLE") + 7);
    return 0;
}
