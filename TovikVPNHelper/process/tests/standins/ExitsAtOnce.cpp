// Stand-in engine: ends at once with status 7.
int main() { return 7; }
