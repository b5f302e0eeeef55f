// docs/server-api.md against the built program: the request bodies it shows
// are the ones the client sends for the command lines it names, the list it
// shows is one the client applies, and its table of failure lines holds
// exactly the lines, on the streams, that the client prints for each fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/client_command.h"
#include "support/config_file.h"
#include "support/pki_fixture.h"
#include "support/tls_server.h"

namespace corvane {
namespace {

using support::CannedAnswer;
using support::ChildResult;
using support::ScratchDir;
using support::TlsServer;
using Delivery = CannedAnswer::Delivery;

std::vector<std::string> document_lines() {
  std::ifstream file(std::string(CORVANE_SOURCE_DIR) + "/docs/server-api.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The lines of the document's JSON examples, by the blocks they stand in.
std::vector<std::vector<std::string>> json_examples(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> blocks;
  bool inside = false;
  for (const auto& line : lines) {
    if (line == "```json") {
      blocks.emplace_back();
      inside = true;
    } else if (line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

// A reported line as the document writes it: the stream ("error" or
// "output") and the line between the first pair of backticks of the last
// cell of a table row.
using Report = std::pair<std::string, std::string>;

std::set<Report> documented_reports(const std::vector<std::string>& lines) {
  static const std::regex k_row(R"(^\| .* \| (error|output) \| `([^`]*)`.*\|$)");
  std::set<Report> reports;
  for (const auto& line : lines) {
    if (std::smatch match; std::regex_match(line, match, k_row)) {
      reports.emplace(match[1], match[2]);
    }
  }
  return reports;
}

// What a run reported, each line with its stream and the URLs of this
// machine's server written "{url}" as the document does.
std::set<Report> reports_of(const ChildResult& result, const std::string& base_address) {
  std::set<Report> reports;
  const std::regex url(std::regex_replace(base_address, std::regex(R"([.])"), R"(\.)") + "/[a-z-]+");
  for (const auto& [stream, text] : {Report{"output", result.out}, Report{"error", result.err}}) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      reports.emplace(stream, std::regex_replace(line, url, "{url}"));
    }
  }
  return reports;
}

class DocsEndToEnd : public support::PkiFixture<> {
protected:
  void SetUp() override {
    auto config = pki().config(m_dir, m_server.base_address());
    const config::CommandTemplate harmless{"true", {"{ip}", "{jail}"}};
    config.fail2ban_commands = {harmless, harmless, harmless};
    m_config = support::write_config(m_dir, config);
  }

  ChildResult run(std::vector<std::string> arguments, const std::string& time_zone = "UTC") const {
    arguments.insert(arguments.begin(), {"-c", m_config});
    return support::run_client(CORVANE_CLIENT_PATH, arguments, {.env = {{"TZ", time_zone}}});
  }

  ScratchDir m_dir;
  TlsServer m_server{pki().server, pki().root};
  std::string m_config;
};

// Every request body the document shows is one the client sends for the
// command lines the document names, and the other way round; its list of
// pending actions is applied whole and confirmed.
TEST_F(DocsEndToEnd, ExampleBodiesAreWhatTheClientSends) {
  const auto examples = json_examples(document_lines());
  ASSERT_FALSE(examples.empty());
  std::set<std::string> documented;
  std::string list;
  for (const auto& block : examples) {
    if (!block.empty() && block.front() == "[") {
      for (const auto& line : block) {
        list += line + "\n";
      }
      continue;
    }
    documented.insert(block.begin(), block.end());
  }

  m_server.set_script([](const support::RecordedRequest& request) {
    return CannedAnswer{.status = request.target == "/unban-ip" ? 200 : 201};
  });
  EXPECT_EQ(
      run({"ban", "-j", "sshd", "-t", "2027-01-31 23:59:59", "-i", "brute force", "203.0.113.7", "2001:DB8:0::/64"},
          "Europe/Berlin")
          .status,
      0);
  EXPECT_EQ(run({"unban", "10.1.2.3/255.0.0.0"}).status, 0);
  EXPECT_EQ(run({"ban", "-t", "2027-01-31 22:59:59", "192.0.2.7"}).status, 0);
  m_server.enqueue({.status = 200, .body = list});
  const auto processed = run({"process"});
  EXPECT_EQ(processed.status, 0) << processed.err;
  EXPECT_EQ(processed.err, "");

  std::set<std::string> sent;
  for (const auto& request : m_server.requests()) {
    if (request.target != "/changes") {
      sent.insert(request.body);
    }
  }
  EXPECT_EQ(sent, documented);
}

// The document's table of failure lines, fault by fault: each fault gives
// the line the table names, on its stream, and each row is such a fault.
TEST_F(DocsEndToEnd, FailureLinesAreWhatTheClientPrints) {
  const auto documented = documented_reports(document_lines());
  ASSERT_FALSE(documented.empty());
  const std::string pending = R"([{"id":17,"action":"ban","ip":"--all","jail":"sshd"},)"
                              R"({"id":18,"action":"reboot","ip":"192.0.2.7","jail":"sshd"}])";
  const std::string one = R"([{"id":1,"action":"ban","ip":"192.0.2.7","jail":"sshd"}])";
  const struct {
    const char* fault;
    std::vector<CannedAnswer> answers;
    std::vector<std::string> arguments;
  } faults[] = {
      {"no answer to the fetch", {{.delivery = Delivery::Close}}, {"process"}},
      {"503 to the fetch", {{.status = 503}}, {"process"}},
      {"404 to the fetch", {{.status = 404}}, {"list"}},
      {"a body cut short", {{.status = 200, .body = one, .delivery = Delivery::CutBody}}, {"process"}},
      {"no list", {{.status = 200, .body = "{}"}}, {"process"}},
      {"no body", {{.status = 204}}, {"list"}},
      {"a redirect with user information",
       {{.status = 302, .location = "https://user:secret@localhost/changes"}},
       {"process"}},
      {"no answer to the confirmation", {{.status = 200, .body = one}, {.delivery = Delivery::Close}}, {"process"}},
      {"500 to the confirmation", {{.status = 200, .body = one}, {.status = 500}}, {"process"}},
      {"200 to the confirmation", {{.status = 200, .body = one}, {.status = 200}}, {"process"}},
      {"409 to a ban", {{.status = 409}}, {"ban", "192.0.2.7"}},
      {"200 to a ban", {{.status = 200}}, {"ban", "192.0.2.7"}},
      {"no answer to an unban", {{.delivery = Delivery::Close}}, {"unban", "192.0.2.7"}},
      {"201 to an unban", {{.status = 201}}, {"unban", "192.0.2.7"}},
      {"a refused value and an unknown name", {{.status = 200, .body = pending}, {.status = 201}}, {"process"}},
  };
  std::set<Report> printed;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.fault);
    for (const auto& answer : fault.answers) {
      m_server.enqueue(answer);
    }
    const auto result = run(fault.arguments);
    // Lines of progress are not failures: only the rest must be in the table.
    for (const auto& report : reports_of(result, m_server.base_address())) {
      if (report.second.starts_with("Running command") || report.second.starts_with("Banning IP") ||
          report.second.starts_with("Unbanning IP")) {
        continue;
      }
      EXPECT_TRUE(documented.contains(report)) << report.first << ": " << report.second;
      printed.insert(report);
    }
  }
  EXPECT_EQ(printed, documented);
}

} // namespace
} // namespace corvane
