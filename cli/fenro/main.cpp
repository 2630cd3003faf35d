// The fenro executable: parses the command line and runs one mode.
int main() { return 0; }
