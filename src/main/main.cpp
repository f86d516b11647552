#include "host/host.h"
#include "main/app.h"
#include "os/script_host.h"

int main(int argc, char** argv) {
  // A restart's helper process waits for this program's old process, then becomes the new one.
  if (auto code = qv::os::run_relaunch_helper(argc, argv)) return *code;
  qv::host::request_host_from_args(argc, argv);
  return qv::app::app_main(argc, argv);
}
