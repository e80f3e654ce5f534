/*
 * Passes the command line unchanged to `run`, whose return value becomes the exit status.
 */
#include "advisor_sim.hpp"

int main(int argc, char** argv) { return pelmora::advisor_sim::run(argc, argv); }
