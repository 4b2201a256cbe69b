// The tool explains itself: version, the overview, and help per subcommand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

// Checks the texts the tool prints about itself: the version and the help go to standard output
// with status 0 and nothing on standard error, while a wrong command line gives status 2, an
// explanation on standard error and an empty standard output.
TEST(ToolHelp, VersionIsTheLibrarysVersionString) {
    ToolResult result = runTool({"--version"});
    EXPECT_EQ(result.status, 0);
    // The whole line is compared, final newline included, and the version is taken from the linked
    // library, so a new release needs no change here.
    EXPECT_EQ(result.out, std::string("clarivex (libclarivex ") + GetVersionString() + ")\n");
    EXPECT_EQ(result.err, "");
}

TEST(ToolHelp, EverySubcommandHasItsOwnHelp) {
    struct Case {
        std::string command;
        std::vector<std::string> mentions;
    };
    // Only fragments are looked for, so the help may be reworded around them, but a listed option
    // that drops out of its page fails the test.
    const Case cases[] = {
        {"fuse", {"usage: clarivex fuse F1 F2 [F3 ...] -o OUT",
                  "clarivex fuse --exact FIRST SECOND [THIRD]", "--depth-map", "--reference",
                  "--threads", "--jpeg-quality", "--strip", "--type", "--faces", "--lens",
                  "tilted angle check", "--batch DIR", "--jobs", "--skip-existing", "--size",
                  "--stride", "Exit status"}},
        {"align", {"usage: clarivex align REFERENCE FRAME -o OUT", "homography", "identity"}},
        {"depth", {"usage: clarivex depth FRAME0 FRAME1 [FRAME2] -o DEPTH.png", "legend"}},
        {"convert", {"usage: clarivex convert IN -o OUT", "--stride"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Both spellings must give the same mentions.
        for (const char* flag : {"--help", "-h"}) {
            ToolResult result = runTool({c.command, flag});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            for (const auto& mention : c.mentions)
                EXPECT_NE(result.out.find(mention), std::string::npos) << mention;
        }
    }
}

TEST(ToolHelp, WrongCommandLinesPointToTheHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The first case passes no arguments at all and still counts as an error. The frame names need
    // not exist: no files are created here, so these complaints have to come from the arguments
    // alone, as with "--reference 3" when two frames are named.
    const Case cases[] = {
        {{}, "usage: clarivex COMMAND"},
        {{"blend", "a.png"}, "unknown command 'blend'"},
        {{"align", "--lens", "1,2", "a", "b"}, "see 'clarivex align --help'"},
        {{"depth", "a.png", "b.png", "-o"}, "option '-o' needs a value"},
        {{"convert", "--help=yes"}, "option '--help' takes no value"},
        {{"help", "nope"}, "no help on 'nope'"},
        {{"fuse", "a.png", "b.png", "--lens", "240,265,290", "-o", "f.png"},
         "--lens belongs to the framework path: add --exact"},
        {{"fuse", "--exact", "a.png", "b.png", "--reference", "1", "-o", "f.png"},
         "with --exact the reference is always SECOND"},
        {{"fuse", "--exact", "a", "b", "c", "d", "-o", "f.png"}, "takes 2 or 3 frames"},
        {{"fuse", "a", "b", "--reference", "3", "-o", "f.png"}, "there are only 2 frames"},
        {{"fuse", "a", "b", "--jpeg-quality", "101", "-o", "f.jpg"}, "between 1 and 100"},
        {{"fuse", "a", "b", "--jobs", "2", "-o", "f.jpg"}, "--jobs belongs to batch mode"},
    };
    for (const auto& c : cases) {
        // The expected text labels the trace, since several cases share the same command.
        SCOPED_TRACE(c.says);
        ToolResult result = runTool(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        // Scripts that read standard output must not mistake an error for a result.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace clarivex::testing
