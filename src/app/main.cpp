/*
 * Makes run_entry's result the exit code, adding nothing itself.
 */
#include "app/entry.hpp"

int main(int argc, char** argv) { return pelmora::app::run_entry(argc, argv); }
