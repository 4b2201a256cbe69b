// The tool explains itself: version, the overview, and help per subcommand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

TEST(ToolHelp, VersionIsTheLibrarysVersionString) {
    ToolResult result = runTool({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("clarivex (libclarivex ") + GetVersionString() + ")\n");
    EXPECT_EQ(result.err, "");
}

TEST(ToolHelp, EverySubcommandHasItsOwnHelp) {
    struct Case {
        std::string command;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"fuse", {"usage: clarivex fuse FIRST SECOND [THIRD] -o OUT", "--depth-map", "--type",
                  "--faces", "--lens", "tilted angle check", "--batch DIR", "--size", "--stride",
                  "Exit status"}},
        {"align", {"usage: clarivex align REFERENCE FRAME -o OUT", "homography", "identity"}},
        {"depth", {"usage: clarivex depth FRAME0 FRAME1 [FRAME2] -o DEPTH.png", "legend"}},
        {"convert", {"usage: clarivex convert IN -o OUT", "--stride"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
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
    const Case cases[] = {
        {{}, "usage: clarivex COMMAND"},
        {{"blend", "a.png"}, "unknown command 'blend'"},
        {{"align", "--lens", "1,2", "a", "b"}, "see 'clarivex align --help'"},
        {{"depth", "a.png", "b.png", "-o"}, "option '-o' needs a value"},
        {{"convert", "--help=yes"}, "option '--help' takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ToolResult result = runTool(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace clarivex::testing
