// The baseline of whole-process benchmarks: a static program that does nothing.
int main() { return 0; }
