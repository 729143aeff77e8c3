/*
 * Passes the process arguments to run_runner, whose status becomes the exit code.
 */
#include <velmor_runner/runner.hpp>

int main(int argc, char** argv) { return velmor::runner::run_runner(argc, argv); }
