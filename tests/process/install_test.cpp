// The build installed into a prefix of its own: what is installed, the
// tools' --help and --version, the manual pages, the installed front door on
// its demo files, and the README's recipes for starting the door from a
// Linux BBS, each run as the README writes it against the installed door.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace fs = std::filesystem;

namespace {

// Limits how long accept_door waits for the door's connection. Divided by tmux_pause_ms it also
// sets the length of the polling loops: 10000 / 20 = 500 looks.
constexpr int accept_timeout_ms = 10000;
constexpr int tmux_pause_ms = 20;
// Kept as text because the recipe reads it from its environment as FD=5; start() turns it back
// into a number for dup2, so both sides agree on one descriptor.
const std::string inherited_fd = "5";

// Runs a program to its end, its standard output and error taken in.
Child run(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    // The first element is read unchecked, so the list must hold at least the program; what
    // follows it becomes the arguments.
    return child_run({args[0], {args.begin() + 1, args.end()}, env, ""});
}

// The result is sorted because a directory iterator gives its entries in no set order, and the
// tests compare these lists element by element with programs().
std::vector<std::string> stems(const fs::path& dir, const std::string& extension)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == extension)
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The programs that are installed: the door, the setup utility and the tools.
std::vector<std::string> programs()
{
    // A tool is tools/NAME.cpp or a folder tools/NAME/ with its main.cpp.
    std::vector<std::string> names = stems(KELV_SOURCE_DIR "/tools", ".cpp");
    // Plain files come by here too, but a path such as NAME.cpp/main.cpp does not exist, so a tool
    // of a single file is not added a second time.
    for (const auto& entry : fs::directory_iterator(KELV_SOURCE_DIR "/tools"))
        if (fs::exists(entry.path() / "main.cpp"))
            names.push_back(entry.path().filename().string());
    names.push_back("kelv");
    names.push_back("kelvcfg");
    // The folders and the two fixed names were appended behind names already in order, so the
    // whole list is sorted again.
    std::sort(names.begin(), names.end());
    return names;
}

// The README's recipes: the indented block after each "<!-- recipe: NAME -->".
std::map<std::string, std::string> readme_recipes()
{
    // Maps a recipe's name to its commands, one line each with a line break at its end, ready to
    // be handed to sh -c or looked up in the manual page.
    std::map<std::string, std::string> recipes;
    std::ifstream readme(KELV_SOURCE_DIR "/README.md");
    std::string line, name;
    const std::string marker = "<!-- recipe: ";
    while (std::getline(readme, line)) {
        if (line.rfind(marker, 0) == 0) {
            // The name lies between the marker and " -->". In "<!-- recipe: stdio -->" the marker
            // is 13 characters and the end is found at 18, which leaves the 5 characters of
            // "stdio".
            name = line.substr(marker.size(), line.find(" -->") - marker.size());
            // Makes an entry even if no block follows, so that a marker without commands shows up
            // as an empty recipe in EveryRecipeOfTheReadmeIsRunHere.
            recipes[name];
        } else if (!name.empty() && line.rfind("    ", 0) == 0) {
            // Takes off the four spaces of the Markdown block; deeper indentation belongs to the
            // commands and stays.
            recipes[name] += line.substr(4) + "\n";
        } else {
            // Any other line ends the recipe, a blank one included. The block must therefore start
            // on the line right after its marker and have no blank line inside, or the rest is not
            // collected.
            name.clear();
        }
    }
    return recipes;
}

// roff's escapes in the commands of a manual page.
std::string unescape_roff(std::string text)
{
    // Each round shortens the text by one character and searches again from the start, so the loop
    // ends once no backslash before a hyphen is left: "\-\-node" becomes "--node" in two rounds.
    for (size_t at; (at = text.find("\\-")) != std::string::npos;)
        text.replace(at, 2, "-");
    return text;
}

// Every test installs the build afresh into its own scratch folder, so a test may overwrite
// installed files without disturbing another. The prefix is built from dir.path, which is why dir
// has to be declared before it.
class InstallTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prefix = dir.path + "/prefix";

    void SetUp() override
    {
        // Installing does not build: the build folder must already hold the finished programs. A
        // failure here is fatal, so the test body does not run against a half-filled prefix.
        Child installed = run({KELV_CMAKE_COMMAND, "--install", KELV_BIN_DIR, "--prefix", prefix});
        ASSERT_EQ(installed.status, 0) << installed.output;
    }

    std::string bin(const std::string& program) const { return prefix + "/bin/" + program; }
};

// The expected set is worked out from the source and build folders, so a new tool, page or web
// file is expected without a change here. Comparing whole sets finds a file that is missing as
// well as one too many.
TEST_F(InstallTest, TheProgramsTheirPagesAndTheDemoFilesAndNothingElse)
{
    std::set<std::string> expected = {"share/kelvane/kelv.cop", "share/kelvane/kelv.bop", "share/kelvane/kelv.msg",
                                      "share/doc/kelvane/CONSOLE_PROTOCOL.md"};
    for (const std::string& program : programs())
        expected.insert("bin/" + program);
    for (const std::string& page : stems(KELV_SOURCE_DIR "/man", ".1"))
        expected.insert("share/man/man1/" + page + ".1");
    // kelvweb's pages, without their npm work files, and the npm packages' files they load.
    for (auto it = fs::recursive_directory_iterator(KELV_SOURCE_DIR "/web"); it != decltype(it)(); ++it) {
        std::string name = it->path().filename().string();
        // The call keeps the iterator from entering the folder it stands on, and has to come
        // before the loop's ++it. Without it, everything npm put into node_modules would be
        // expected in the prefix.
        if (it->is_directory() && (name == "node_modules" || name == "tests"))
            it.disable_recursion_pending();
        else if (!it->is_directory() && !name.starts_with("package"))
            expected.insert("share/kelvane/web/" + fs::relative(it->path(), KELV_SOURCE_DIR "/web").string());
    }
    // The vendor folder is read one level deep, and its entries are expected under web/vendor by
    // their bare file names.
    for (const auto& entry : fs::directory_iterator(KELV_BIN_DIR "/web-vendor"))
        expected.insert("share/kelvane/web/vendor/" + entry.path().filename().string());
    // Paths are taken relative to the prefix, the form the expected set uses. Folders are left
    // out, since they show in the paths of their files.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(prefix))
        if (!entry.is_directory())
            found.insert(fs::relative(entry.path(), prefix).string());
    EXPECT_EQ(found, expected);
    // Compares two sorted vectors, so a page without a program fails just as a program without a
    // page does.
    EXPECT_EQ(stems(KELV_SOURCE_DIR "/man", ".1"), programs()) << "every program has its page, every page a program";
}

TEST_F(InstallTest, EveryProgramAnswersHelpAndVersion)
{
    for (const std::string& program : programs()) {
        Child help = run({bin(program), "--help"});
        EXPECT_EQ(help.status, 0) << program;
        // Searching backwards from position 0 can match at the very start alone, so this is a test
        // for a prefix: nothing may be printed ahead of the usage line.
        EXPECT_EQ(help.output.rfind("usage: " + program, 0), 0u) << program << ": " << help.output;
        EXPECT_NE(help.output.find(program + " --help | --version\n"), std::string::npos) << help.output;
        Child version = run({bin(program), "--version"});
        EXPECT_EQ(version.status, 0) << program;
        // The whole output has to match, standard error included: "kelv (Kelvane) 1.2" and a line
        // break passes, while a third number or an extra warning line fails.
        EXPECT_TRUE(std::regex_match(version.output, std::regex(program + " \\(Kelvane\\) [0-9]+\\.[0-9]+\n")))
            << program << ": " << version.output;
    }
}

// The door and the setup utility take a file name: an option they do not
// know is refused, and no file of that name is made.
TEST_F(InstallTest, TheDoorAndTheSetupUtilityRefuseAnUnknownOption)
{
    // A new, empty folder as the working directory: a program that took "-x" for a file name and
    // made the file would leave it here, where the check at the end finds it.
    const std::string cwd = dir.path + "/bbs";
    fs::create_directories(cwd);
    for (const std::string program : {"kelv", "kelvcfg"}) {
        for (const std::string option : {"-x", "--helq"}) {
            Child refused = child_run({bin(program), {option}, {}, cwd});
            EXPECT_EQ(refused.status, 2) << program << " " << option;
            EXPECT_EQ(refused.output, program + ": unknown option " + option + "; see " + program + " --help\n");
        }
    }
    EXPECT_TRUE(fs::is_empty(cwd)) << "nothing created";
}

// One header and footer for every page; SEE ALSO names installed pages by
// their section, and the door's and the front door's name every other one.
TEST_F(InstallTest, ManualPagesShareTheirHeaderAndPointAtEachOther)
{
    const std::vector<std::string> pages = programs();
    // The first group is the page's name in capitals. The second takes the year, version and
    // manual name as one piece, so pages that differ in any of them put different strings into
    // footers.
    const std::regex title("\\.TH ([A-Z_]+) 1 (\"[0-9]{4}\" \"Kelvane [0-9]+\\.[0-9]+\" \"Kelvane\")\n");
    // Matches one whole line of the section, such as ".BR kelvcfg (1),", with or without the
    // comma, and takes the line break along.
    const std::regex reference("\\.BR ([a-z_]+) \\(1\\),?\n");
    std::set<std::string> footers;
    for (const std::string& page : pages) {
        const std::string text = read_file(prefix + "/share/man/man1/" + page + ".1");
        std::smatch header;
        ASSERT_TRUE(std::regex_search(text, header, title)) << page;
        std::string upper = page;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(header[1].str(), upper);
        footers.insert(header[2].str());
        size_t see_also = text.find(".SH SEE ALSO\n");
        ASSERT_NE(see_also, std::string::npos) << page;
        // 13 is the length of ".SH SEE ALSO" with its line break. If no further section follows,
        // find gives npos and the length is larger than what is left, so substr runs to the end of
        // the page.
        const std::string section = text.substr(see_also + 13, text.find(".SH", see_also + 13) - see_also - 13);
        std::set<std::string> named;
        size_t lines = 0;
        for (std::sregex_iterator m(section.begin(), section.end(), reference), end; m != end; ++m, ++lines)
            named.insert((*m)[1].str());
        // Every reference takes up one line, so the counts agree only if the section holds nothing
        // else. The count is kept apart from the set because a page named twice would vanish in
        // the set.
        EXPECT_EQ(lines, size_t(std::count(section.begin(), section.end(), '\n'))) << page << ": " << section;
        for (const std::string& other : named)
            EXPECT_TRUE(std::find(pages.begin(), pages.end(), other) != pages.end() && other != page)
                << page << " names " << other;
        // The loop above has checked that the names are real pages and not the page itself, so a
        // set of one less than all pages must hold every other one.
        if (page == "kelv" || page == "front_door") {
            EXPECT_EQ(named.size(), pages.size() - 1) << page << ": " << section;
        }
    }
    // A single date, version or title that differs would make a second entry.
    EXPECT_EQ(footers.size(), 1u);
}

TEST_F(InstallTest, ManualPagesAreCleanRoffAndKelvsListsItsSettingsAndRecipes)
{
    for (const std::string& page : stems(prefix + "/share/man/man1", ".1")) {
        // -z drops the formatted page and -ww turns on all of groff's warnings, so what is left in
        // the output is complaints. The output is checked besides the status because a warning
        // alone need not change the exit status.
        Child checked = run({"groff", "-man", "-Tutf8", "-ww", "-z", prefix + "/share/man/man1/" + page + ".1"});
        EXPECT_EQ(checked.status, 0) << page;
        EXPECT_EQ(checked.output, "") << page;
    }
    std::string kelv_page = read_file(KELV_SOURCE_DIR "/man/kelv.1");
    std::string readme = read_file(KELV_SOURCE_DIR "/README.md");
    // Every setting the machine reads; COM2 and COM3 are in the range COM1 ... COM4.
    std::regex setting("\"(KELV_[A-Z0-9_]+)");
    std::set<std::string> settings;
    // The settings are read out of the machine's own sources: a KELV_ name right after an opening
    // quote counts. A setting added there must therefore be described in both the page and the
    // README before this test passes.
    for (const char* source :
         {"/machine/board/config.cpp", "/machine/board/com_ports.cpp", "/machine/host/file_paths.cpp"}) {
        std::string code = read_file(std::string(KELV_SOURCE_DIR) + source);
        for (std::sregex_iterator m(code.begin(), code.end(), setting), end; m != end; ++m)
            settings.insert(std::regex_replace((*m)[1].str(), std::regex("COM[23]"), "COM4"));
    }
    // Guards the loop below, which would pass without checking anything if the pattern stopped
    // matching the sources.
    EXPECT_GE(settings.size(), 10u);
    for (const std::string& name : settings) {
        EXPECT_NE(kelv_page.find(name), std::string::npos) << name << " in man/kelv.1";
        EXPECT_NE(readme.find(name), std::string::npos) << name << " in README.md";
    }
    // The page writes its hyphens as "\-", the README as "-". Once these are alike, a recipe can
    // be looked up as one run of text, line breaks and indentation included.
    std::string commands = unescape_roff(kelv_page);
    for (const auto& [name, recipe] : readme_recipes())
        EXPECT_NE(commands.find(recipe), std::string::npos) << "recipe " << name << " in man/kelv.1:\n" << recipe;
}

TEST_F(InstallTest, TheInstalledFrontDoorTakesItsDemoFilesFromShare)
{
    // Replaces the installed screen by one with a title of the test's own, before the front door
    // starts. Seeing that title on the caller's screen shows that the file was read from this
    // prefix.
    write_file(prefix + "/share/kelvane/kelv.cop", "\x1b[0;1;33mINSTALLED TITLE\x1b[0;37;40m\r\n");
    int port = caller_free_port();
    PtyHandle front_door = pty_start(
        {bin("front_door"), {"--port", std::to_string(port), "--nodes", "1", "--charset", "cp437"}, {}, dir.path});
    ASSERT_TRUE(front_door);
    // The caller dials after the front door has printed this line, so the call does not race its
    // start.
    ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_screen_dump(*front_door);
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller);
    EXPECT_TRUE(caller_wait_for_text(*caller, "INSTALLED TITLE")) << caller_screen_dump(*caller);
    EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
}

// A demo tree made by the installed tools, node 1 with John Doe's drop file,
// and the recipes of the README run against the installed door.
class RecipeTest : public InstallTest {
protected:
    // One folder serves as the BBS throughout: tribbs_make is given it as drive C, the recipes get
    // it as BBS, and the door's log is read from it.
    std::string bbs = dir.path + "/bbs";
    std::map<std::string, std::string> recipes = readme_recipes();
    // The process running the recipe, or -1 when there is none to wait for: before start() and
    // after shell_status().
    pid_t shell = -1;

    void SetUp() override
    {
        // The base class comes first, since tribbs_make and the demo files used below are taken
        // from the prefix it fills.
        InstallTest::SetUp();
        fs::create_directories(bbs + "/node1");
        Child made = run({bin("tribbs_make"), "C:\\TRIBBS", "--node", "C:\\TRIBBS\\NODE1", "--user", "John Doe",
                          "--user", "The Sysop", "--sysop", "The Sysop"},
                         {"KELV_DRIVE_C=" + bbs, "KELV_CONSOLE=none"});
        ASSERT_EQ(made.status, 0) << made.output;
        for (const char* name : {"kelv.cop", "kelv.bop", "kelv.msg"})
            fs::copy_file(prefix + "/share/kelvane/" + name, bbs + "/" + name);
        write_file(bbs + "/NODE1.CFG",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Recipe BBS", "The Sysop", "0", "C:\\TRIBBS\\NODE1", "0", "1"}));
        // The phone number and the birth date in here are the answers pass_the_test gives:
        // 555-123-4567 is typed as 5551234567 and 01/02/70 as 010270. Change them together.
        write_file(bbs + "/node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                              "38400", "x", "x", "N", "x", "x", "JD"}));
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion leaves its recipe running. With WNOHANG,
        // waitpid gives 0 for a process still running; one that has already ended is reaped by
        // this call and needs no signal.
        if (shell > 0 && waitpid(shell, nullptr, WNOHANG) == 0) {
            // The negative number addresses the process group that start() made, so programs sh
            // has started in that group end along with it.
            kill(-shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
    }

    // The BBS runs the recipe with sh, the caller's line as its standard
    // input and output where given, the installed programs on its PATH.
    void start(const std::string& name, std::vector<std::string> env, int stdio_fd = -1, int pass_fd = -1)
    {
        // Checked first because the [] on the next line would quietly add an empty recipe for an
        // unknown name, and sh would run nothing with success.
        ASSERT_TRUE(recipes.count(name)) << "no recipe " << name << " in README.md";
        std::string commands = recipes[name];
        env.push_back("BBS=" + bbs);
        // The prefix stands in front, so the installed programs are found before others of the
        // same name. PATH must be set in the test's own environment, because its text is appended
        // here.
        env.push_back("PATH=" + prefix + "/bin:" + std::getenv("PATH"));
        std::string err = dir.path + "/" + name + ".err";
        shell = fork();
        if (shell == 0) {
            // Puts sh into a group of its own, numbered like its process, which TearDown relies on
            // when it signals -shell.
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            // Copies made by dup2 stay open across exec even if the original is marked
            // close-on-exec. A recipe that is not given the line here gets /dev/null, so it cannot
            // read from the terminal the tests run in.
            dup2(stdio_fd >= 0 ? stdio_fd : null, 0);
            dup2(stdio_fd >= 0 ? stdio_fd : null, 1);
            int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 2);
            // Done after the standard descriptors are in place: if null or log happened to be
            // number 5, it has been copied by now and may be overwritten.
            if (pass_fd >= 0)
                dup2(pass_fd, std::atoi(inherited_fd.c_str()));
            // Inside a tmux session this variable names the running server, and the tmux recipe
            // would go there instead of to the one below TMUX_TMPDIR.
            unsetenv("TMUX");
            // putenv keeps the pointer and copies nothing. The reference makes it point into env
            // itself, which lives until exec replaces the process.
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            execl("/bin/sh", "sh", "-c", commands.c_str(), static_cast<char*>(nullptr));
            // Reached if sh could not be started. The child must not return into the test program,
            // and _exit leaves the buffers copied from the parent unwritten.
            _exit(127);
        }
        ASSERT_GT(shell, 0);
    }

    int shell_status()
    {
        // Waits without a time limit, so it is called once the recipe is expected to end. A signal
        // is reported as a shell does it: an exit with 0 gives 0, an end by signal 9 gives 128 + 9
        // = 137.
        int status = 0;
        waitpid(shell, &status, 0);
        // The number is free for another process once it has been waited for, so it is forgotten
        // here and TearDown signals nobody.
        shell = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string shell_errors(const std::string& name) { return read_file(dir.path + "/" + name + ".err"); }

    // The caller answers right; the door ends, and with it the recipe.
    void pass_the_test(CallerTerminal& caller, const std::string& name)
    {
        ASSERT_TRUE(caller_wait_for_text(caller, "-=Hit-A-Key=-")) << name << ":\n"
                                                                   << caller_screen_dump(caller) << shell_errors(name);
        caller_send(caller, " ");
        ASSERT_TRUE(caller_wait_for_text(caller, "Your Daily Test today is")) << caller_screen_dump(caller);
        // The door asks for the phone number or for the birth date, so the answer is chosen by
        // what is on the screen. Neither answer is followed by Enter.
        bool phone = caller_screen_contains(caller, "Your Phone Number!!!!");
        caller_send(caller, phone ? "5551234567" : "010270");
        ASSERT_TRUE(caller_wait_for_text(caller, "You are Correct!!!")) << caller_screen_dump(caller);
        // The line closing is the sign that the door has ended. It is looked for before
        // shell_status, which would wait for as long as the recipe runs.
        EXPECT_TRUE(caller_wait_closed(caller)) << name;
        EXPECT_EQ(shell_status(), 0) << name << ": " << shell_errors(name);
    }

    // A connection the door makes to the BBS's port.
    static CallerHandle accept_door(int listener)
    {
        pollfd ready{listener, POLLIN, 0};
        // accept itself would wait without end if the door never called; poll puts the limit on
        // it, and a timeout comes back as a null handle for the test to assert on.
        if (poll(&ready, 1, accept_timeout_ms) != 1)
            return nullptr;
        // Close-on-exec keeps the line out of programs the test runs later, such as the tmux
        // calls. A copy held there would keep the line open.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The function takes over the listener and closes it after one connection, so the caller
        // must not use the descriptor again.
        close(listener);
        return fd < 0 ? nullptr : caller_attach(fd);
    }
};

TEST_F(RecipeTest, EveryRecipeOfTheReadmeIsRunHere)
{
    std::set<std::string> names;
    for (const auto& [name, recipe] : recipes) {
        names.insert(name);
        EXPECT_FALSE(recipe.empty()) << name;
    }
    // The names are written out so that a recipe added to the README fails here until a test runs
    // it and its name joins the list.
    EXPECT_EQ(names,
              (std::set<std::string>{"stdio-telnet", "stdio", "connect-back", "inherited", "inetd", "telnetd", "serial",
                                     "tmux"}));
}

TEST_F(RecipeTest, StandardIoWithTelnet)
{
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    start("stdio-telnet", {}, line.door_fd);
    // The recipe has its own copy by now. If this one stayed open, the line would not close when
    // the door leaves, and caller_wait_closed would wait in vain.
    close(line.door_fd);
    pass_the_test(*line.caller, "stdio-telnet");
    EXPECT_NE(caller_data(*line.caller).find("\x1b[2J"), std::string::npos);
}

TEST_F(RecipeTest, StandardIoOfABbsThatSpeaksTelnetItself)
{
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    CallerKind plain;
    // Set before the recipe starts, so the caller does not negotiate from the first byte on.
    plain.negotiates = false;
    caller_set_kind(*line.caller, plain);
    start("stdio", {}, line.door_fd);
    close(line.door_fd);
    pass_the_test(*line.caller, "stdio");
    // 0xFF 0xFB is telnet's IAC WILL, which opens an offer of an option. It is looked for in
    // everything the caller received, not just in what is on the screen.
    EXPECT_EQ(caller_data(*line.caller).find("\xFF\xFB"), std::string::npos) << "the door spoke no telnet";
}

TEST_F(RecipeTest, TheDoorConnectsBackToItsBbs)
{
    int port = 0;
    // The listener is there before the recipe starts. The door may connect at any moment after
    // that, and its connection waits in the queue until accept_door takes it.
    int listener = loopback_listener(port);
    ASSERT_GE(listener, 0);
    start("connect-back", {"PORT=" + std::to_string(port)});
    CallerHandle caller = accept_door(listener);
    ASSERT_TRUE(caller) << shell_errors("connect-back");
    pass_the_test(*caller, "connect-back");
}

TEST_F(RecipeTest, AnInheritedDescriptor)
{
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    // The line is passed as descriptor 5 alone; standard input and output are /dev/null here, so
    // the door can reach the caller only through the number in FD.
    start("inherited", {"FD=" + inherited_fd}, -1, line.door_fd);
    close(line.door_fd);
    pass_the_test(*line.caller, "inherited");
}

TEST_F(RecipeTest, SocketActivationInetdStyle)
{
    int port = caller_free_port();
    // The roles are the reverse of the connect-back recipe: the port is chosen first and given to
    // the recipe, and the caller dials in.
    start("inetd", {"PORT=" + std::to_string(port)});
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller) << shell_errors("inetd");
    pass_the_test(*caller, "inetd");
}

// Whether something listens on the loopback port, from the kernel's table.
bool listening_on(int port)
{
    char listening[48];
    std::snprintf(listening, sizeof listening, "0100007F:%04X 00000000:0000 0A", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
        if (line.find(listening) != std::string::npos)
            return true;
    return false;
}

// A real telnet daemon runs the BBS's script on a pty of its own, and a real
// telnet client calls it: the caller's keys reach the door one by one, only
// the door echoes them, none of the door's messages reach the caller, and
// the BBS's prompt after the door has the terminal as it was.
TEST_F(RecipeTest, ATelnetDaemonRunsTheDoorOnItsTerminal)
{
    for (const char* program : {"/usr/sbin/telnetd", "/usr/bin/telnet"})
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << "needs " << program << " (inetutils-telnetd, inetutils-telnet)";
    int port = caller_free_port();
    start("telnetd", {"PORT=" + std::to_string(port)});
    bool listening = false;
    // The table is read instead of dialing on trial, because a trial connection would itself be a
    // call to the daemon. At most 500 looks are taken, 20 ms apart.
    for (int tries = 0; !listening && tries < accept_timeout_ms / tmux_pause_ms; ++tries) {
        listening = listening_on(port);
        if (!listening)
            poll(nullptr, 0, tmux_pause_ms);  // socat is on its way to listening
    }
    ASSERT_TRUE(listening) << shell_errors("telnetd");
    PtyHandle telnet = pty_start({"/usr/bin/telnet", {"127.0.0.1", std::to_string(port)}, {}, dir.path});
    ASSERT_TRUE(telnet);
    ASSERT_TRUE(pty_wait_for_text(*telnet, "-=Hit-A-Key=-")) << pty_screen_dump(*telnet) << shell_errors("telnetd");
    pty_send(*telnet, " ");
    ASSERT_TRUE(pty_wait_for_text(*telnet, "Your Daily Test today is")) << "a key without Enter\n"
                                                                        << pty_screen_dump(*telnet);
    // Counts in all the terminal has received, not on the screen, so fives from earlier output are
    // in it. That is why the number before typing is kept and the difference checked.
    auto fives = [](const PtyTerminal& t) { return std::count(pty_output(t).begin(), pty_output(t).end(), '5'); };
    auto before = fives(*telnet);
    pty_send(*telnet, "55");
    ASSERT_TRUE(pty_wait_for(*telnet, [&](const PtyTerminal& t) { return fives(t) >= before + 2; }));
    // The wait above ends at two or more; this asks for exactly two. Were the terminal to echo as
    // well as the door, "55" would arrive as four.
    EXPECT_EQ(fives(*telnet), before + 2) << "one echo: the door's";
    pty_send(*telnet, "\r");
    ASSERT_TRUE(pty_wait_for_text(*telnet, "Incorrect! You only get 3 trys!")) << pty_screen_dump(*telnet);
    // With "55" already wrong, two empty answers use up the three tries, and the door ends on its
    // failure path, which the log line below confirms.
    pty_send(*telnet, "\r\r");
    ASSERT_TRUE(pty_wait_for_text(*telnet, "Back at the BBS. Type bye to log off.")) << pty_screen_dump(*telnet);
    EXPECT_NE(read_file(bbs + "/kelv.log").find("JOHN DOE failed to know his"), std::string::npos);
    EXPECT_EQ(pty_output(*telnet).find("Warning Inserted"), std::string::npos) << "the door's message is its own";
    auto byes = [](const PtyTerminal& t) {
        size_t count = 0;
        for (size_t at = pty_output(t).find("bye"); at != std::string::npos; at = pty_output(t).find("bye", at + 1))
            ++count;
        return count;
    };
    // The prompt itself contains the word ("Type bye to log off"), so it is counted before typing
    // and one more is waited for.
    size_t prompted = byes(*telnet);
    // Sent without Enter, so the script has no line to answer yet and the new "bye" can only be
    // the terminal's echo.
    pty_send(*telnet, "bye");
    EXPECT_TRUE(pty_wait_for(*telnet, [&](const PtyTerminal& t) { return byes(t) > prompted; }))
        << "the terminal echoes again\n"
        << pty_screen_dump(*telnet);
    pty_send(*telnet, "\r");
    EXPECT_TRUE(pty_wait_exit(*telnet)) << "the call ends with the BBS's script";
    EXPECT_EQ(shell_status(), 0) << shell_errors("telnetd");
}

TEST_F(RecipeTest, ASerialLineThroughAPtyPair)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Neither end may leak into the recipe: the door has to open the line by the name in TTY, and
    // a stray copy would keep the line open after the door has left.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    start("serial", {std::string("TTY=") + ttyname(slave)});
    CallerHandle caller = caller_attach(master);
    // The prompt shows that the door has the line open. Until then the slave end held here keeps
    // the line up, since on Linux reading the master fails once no slave end is open.
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    close(slave);  // from now on the door's end is the line's only other end
    pass_the_test(*caller, "serial");
}

TEST_F(RecipeTest, TheSysopsViewOfAHeadlessNodeInTmux)
{
    fs::create_directories(dir.path + "/tmux");
    // The same folder goes to the recipe and to the capture-pane calls below, so both reach one
    // server, apart from any the user runs. It has to exist before tmux starts.
    std::string tmux_dir = "TMUX_TMPDIR=" + dir.path + "/tmux";
    int port = 0;
    int listener = loopback_listener(port);
    ASSERT_GE(listener, 0);
    start("tmux", {"PORT=" + std::to_string(port), tmux_dir});
    CallerHandle caller = accept_door(listener);
    ASSERT_TRUE(caller) << shell_errors("tmux");
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    std::string view;
    // The caller's screen and the pane are drawn separately, so the caller seeing the prompt does
    // not mean the pane shows it. Both texts must be in one capture for the loop to stop early.
    for (int tries = 0; tries < accept_timeout_ms / tmux_pause_ms; ++tries) {
        view = run({"tmux", "capture-pane", "-p", "-t", "kelv-node1"}, {tmux_dir}).output;
        if (view.find("JOHN DOE") != std::string::npos && view.find("-=Hit-A-Key=-") != std::string::npos)
            break;
        poll(nullptr, 0, tmux_pause_ms);  // the pane catches up with the door
    }
    // The loop may also have ended by running out of tries, so the last capture is checked again
    // and printed on failure.
    EXPECT_NE(view.find("JOHN DOE"), std::string::npos) << "the status line of the sysop's screen:\n" << view;
    EXPECT_NE(view.find("-=Hit-A-Key=-"), std::string::npos) << view;
    pass_the_test(*caller, "tmux");
}

}  // namespace
