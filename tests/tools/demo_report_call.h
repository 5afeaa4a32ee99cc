// tests/tools/demo_report_call.h: runs python code over tools/demo_report.py's functions, so
// that the report's checks are tested one at a time on made-up logs and run folders.
#pragma once
#include <string>
#include <vector>

#include "tests/support/oracle_tool.h"

// The lines `code` prints, with `demo_report` imported and `arguments` as sys.argv[2:]; empty
// when python fails.
inline std::vector<std::string> demo_report_call(const std::string& code,
                                                 const std::vector<std::string>& arguments) {
  const std::string script =
      "import sys\nsys.path.insert(0, sys.argv[1])\nimport demo_report\n" + code + "\n";
  std::vector<std::string> command = {"python3", "-c", script,
                                      std::string(TB_SOURCE_DIR) + "/tools"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output;
  if (oracle_tool_run(command, &output) != 0) return {};
  return oracle_output_lines(output);
}

// A check's line for each run folder, as the report prints it after the check's name: "ok  "
// or "MISS", then the figure; empty when python fails. `call` is the check's call over the
// folder `run`, a pair (ok, figure). One python for every folder: its start is most of the cost.
inline std::vector<std::string> demo_report_check(const std::string& call,
                                                  const std::vector<std::string>& runs) {
  return demo_report_call("for run in sys.argv[2:]:\n    ok, figure = " + call +
                              "\n    print('%s %s' % ('ok  ' if ok else 'MISS', figure))",
                          runs);
}
