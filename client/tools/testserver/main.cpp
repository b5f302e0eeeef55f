// Placeholder until the local coordination test server lands.
int main() { return 1; }
