// tbrelax: relaxes the molecule of "input.xyz" and writes "output.xyz".
#include "driver/program.hpp"
#include "driver/relax.hpp"

namespace {

int relax_run(tb::state& s, tb::console& con) { return tb::run_relaxation(s, con); }

}  // namespace

int main() { return tb::run_program_main(relax_run); }
