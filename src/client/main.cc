// quenzo-cli: the client of the daemon's command port.
int main() { return 0; }
