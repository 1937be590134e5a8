// SPDX-License-Identifier: Apache-2.0
// The manual page and the bash completion against the tool's own help: every
// subcommand and every option --help shows for each run has its item in the
// page and is offered by the completion, so that an option added to the tool
// and forgotten in either fails here.
#include <gtest/gtest.h>

#include "probe_process.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <algorithm>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

const std::string kManualDir = RTP_PROBE_MANUAL_DIR;

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The long options of a --help text ("  -h,--help", "  --count N   ...").
std::set<std::string> helpOptions(const std::string& help) {
  static const std::regex option(R"(^ +(?:-[A-Za-z],)?(--[A-Za-z0-9-]+)(?: |$))");
  std::set<std::string> options;
  bool listed = false;
  for (const std::string& line : linesOf(help)) {
    if (line == "Options:") listed = true;
    if (line.empty()) listed = false;
    std::smatch match;
    if (listed && std::regex_search(line, match, option)) options.insert(match[1]);
  }
  return options;
}

std::set<std::string> helpSubcommands(const std::string& help) {
  static const std::regex subcommand(R"(^  ([a-z][a-z0-9-]*) )");
  std::set<std::string> names;
  bool listed = false;
  for (const std::string& line : linesOf(help)) {
    if (line == "Subcommands:") listed = true;
    if (line.empty()) listed = false;
    std::smatch match;
    if (listed && std::regex_search(line, match, subcommand)) names.insert(match[1]);
  }
  return names;
}

// What the page has an item for: ".It Fl \-count Ar N" gives "--count" with
// `prefix` "--", ".It Cm send" gives "send".
std::set<std::string> pageItems(const std::string& page, const std::regex& item,
                                const std::string& prefix) {
  std::set<std::string> names;
  for (const std::string& line : linesOf(page)) {
    if (line.rfind(".It ", 0) != 0) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), item);
         it != std::sregex_iterator(); ++it) {
      names.insert(prefix + (*it)[1].str());
    }
  }
  return names;
}

// The words the completion offers for the command line `words`, the last of
// them the word being completed.
std::set<std::string> completions(const std::vector<std::string>& words) {
  const std::string complete =
      "source \"$0\" && COMP_WORDS=(\"$@\") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
      "_rtp_probe && printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> command{"bash", "-c", complete, kManualDir + "/rtp-probe.bash",
                                   RTP_PROBE_PATH};
  command.insert(command.end(), words.begin(), words.end());
  const ProbeOutcome outcome = ProbeProcess::command(command)->finish(kRunTimeout);
  EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
  std::set<std::string> offered;
  for (const std::string& line : linesOf(outcome.out)) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(ProbeManualTest, EverySubcommandAndOptionOfTheHelpIsInThePageAndTheCompletion) {
  const std::string page = fileText(kManualDir + "/rtp-probe.1");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> pageOptions =
      pageItems(page, std::regex(R"(Fl \\-([A-Za-z0-9-]+))"), "--");
  const std::set<std::string> pageSubcommands =
      pageItems(page, std::regex(R"(Cm ([a-z0-9-]+))"), "");

  const ProbeOutcome help = runProbe({"--help"});
  ASSERT_EQ(0, help.exitStatus);
  const std::set<std::string> subcommands = helpSubcommands(help.out);
  ASSERT_FALSE(subcommands.empty()) << help.out;
  const std::set<std::string> offeredSubcommands = completions({""});
  for (const std::string& subcommand : subcommands) {
    EXPECT_EQ(1u, pageSubcommands.count(subcommand)) << subcommand << " has no item in the page";
    EXPECT_EQ(1u, offeredSubcommands.count(subcommand)) << subcommand << " is not completed";
  }

  std::vector<std::string> runs{""};
  runs.insert(runs.end(), subcommands.begin(), subcommands.end());
  for (const std::string& run : runs) {
    SCOPED_TRACE(run.empty() ? "the loopback run" : run);
    const ProbeOutcome runHelp = run.empty() ? help : runProbe({run, "--help"});
    ASSERT_EQ(0, runHelp.exitStatus);
    const std::set<std::string> options = helpOptions(runHelp.out);
    ASSERT_GT(options.size(), 3u) << runHelp.out;
    std::vector<std::string> words;
    if (!run.empty()) words.push_back(run);
    words.push_back("--");
    const std::set<std::string> offered = completions(words);
    for (const std::string& option : options) {
      EXPECT_EQ(1u, pageOptions.count(option)) << option << " has no item in the page";
      EXPECT_EQ(1u, offered.count(option)) << option << " is not completed";
    }
    // Nothing offered that the run does not take.
    for (const std::string& option : offered) EXPECT_EQ(1u, options.count(option)) << option;
  }
}

TEST(ProbeManualTest, CompletionOffersFilesAndInterfacesWhereTheyAreTheValue) {
  const std::string script = kManualDir + "/rtp-probe.bash";
  EXPECT_EQ(std::set<std::string>{script}, completions({"--csv", script}));
  EXPECT_EQ(std::set<std::string>{script}, completions({"analyze", script}));
  EXPECT_EQ(1u, completions({"recv", "--ifname", ""}).count("lo"));
  // One of a set, as the help lists it.
  EXPECT_EQ((std::set<std::string>{"pcmu", "opus", "video"}),
            completions({"call", "--profile", ""}));
  // A number or an address only the user knows.
  EXPECT_TRUE(completions({"send", "--count", ""}).empty());
  EXPECT_TRUE(completions({"send", "--peer", "loc"}).empty());
  // Past a flag, the subcommands again.
  EXPECT_EQ(std::set<std::string>{"recv"}, completions({"--json", "re"}));
}

TEST(ProbeManualTest, PagesAreCleanUnderMandocLint) {
  if (system("command -v mandoc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mandoc is missing (scripts/install-deps.sh --ci installs it)";
  }
  // Style notes left out: they name cross-references the machine's own
  // manual database does not hold, which says nothing of the page.
  const ProbeOutcome lint =
      ProbeProcess::command({"mandoc", "-T", "lint", "-W", "warning", kManualDir + "/rtp-probe.1",
                             kManualDir + "/rtp-probe-plot.1"})
          ->finish(kRunTimeout);
  EXPECT_EQ(0, lint.exitStatus) << lint.out << lint.err;
  EXPECT_EQ("", lint.out + lint.err);
}

// The report's keys in the order of the manual's table, which says they come
// in that order: every key it names is in some report, and the keys of each
// report that it names come in its order.
TEST(ProbeManualTest, JsonKeysOfTheManualComeInItsOrder) {
  const std::string manual = fileText(std::string(QUORIN_DOCS_DIR) + "/rtp-probe.md");
  const size_t table = manual.find("The JSON keys, in the order they come");
  ASSERT_NE(std::string::npos, table);
  const size_t end = manual.find("\n\n", manual.find("| Key |", table));
  static const std::regex key("`([a-z_]+)`");
  std::vector<std::string> documented;
  for (const std::string& line : linesOf(manual.substr(table, end - table))) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::string first = line.substr(0, line.find(" |", 2));
    for (auto it = std::sregex_iterator(first.begin(), first.end(), key);
         it != std::sregex_iterator(); ++it) {
      documented.push_back((*it)[1]);
    }
  }
  ASSERT_GT(documented.size(), 20u);

  const std::string recvPort = std::to_string(freeLoopbackPort(AF_INET));
  const std::vector<std::vector<std::string>> runs = {
      {"--count", "50", "--rate", "5000", "--json", "--quiet"},
      {"send", "--peer", "127.0.0.1:" + std::to_string(freeLoopbackPort(AF_INET)), "--count", "3",
       "--no-rtcp", "--json", "--quiet"},
      {"recv", "--local", "127.0.0.1:" + recvPort, "--duration", "0.1", "--json", "--quiet"},
  };
  std::set<std::string> seen;
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0]);
    const ProbeOutcome outcome = runProbe(run);
    const nlohmann::ordered_json report =
        nlohmann::ordered_json::parse(outcome.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << outcome.out << outcome.err;
    size_t next = 0;  // Where in the table the next key must be found, or after.
    for (const auto& item : report.items()) {
      seen.insert(item.key());
      const auto at = std::find(documented.begin(), documented.end(), item.key());
      if (at == documented.end()) continue;
      const size_t place = static_cast<size_t>(at - documented.begin());
      EXPECT_GE(place, next) << item.key() << " comes after a key the manual lists below it";
      next = std::max(next, place);
    }
  }
  for (const std::string& name : documented) {
    EXPECT_EQ(1u, seen.count(name)) << name << " is in the manual's table but in no report";
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
