// Runs one split or archive build of a capture in this process, with the
// module's behaviour or the full one, and prints the seconds it took: the
// two behaviours side by side with nothing else between them (no
// interpreter, no command line).
//
//   behaviour_run split|archive module|full CAPTURE OUT [OUTPUT_TYPE]
#include <chrono>
#include <cstdio>
#include <cstring>

#include "archive/builder.h"
#include "split/driver.h"

using namespace flowsieve;

int main(int argc, char** argv) {
  if ((argc != 5 && argc != 6) || (std::strcmp(argv[1], "split") != 0 && std::strcmp(argv[1], "archive") != 0) ||
      (std::strcmp(argv[2], "module") != 0 && std::strcmp(argv[2], "full") != 0)) {
    std::fprintf(stderr, "usage: behaviour_run split|archive module|full CAPTURE OUT [OUTPUT_TYPE]\n");
    return 2;
  }
  Behaviour behaviour = std::strcmp(argv[2], "full") == 0 ? Behaviour::kFull : Behaviour::kModule;
  auto start = std::chrono::steady_clock::now();
  Status done;
  if (std::strcmp(argv[1], "split") == 0) {
    SplitOptions o;
    o.input_path = argv[3];
    o.output_dir = argv[4];
    o.behaviour = behaviour;
    if (argc == 6) o.output_type = argv[5];
    done = split_capture(o);
  } else {
    archive::BuildOptions o;
    o.input_path = argv[3];
    o.output_path = argv[4];
    o.behaviour = behaviour;
    done = archive::build_archive(o);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "behaviour_run: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}
