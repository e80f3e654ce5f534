// A planted benchmark program, named in the planted docs.
int main() { return 0; }
