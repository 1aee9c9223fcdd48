// Start-up: settings, templates, the settings line, routes, the start line, then serve.
int main() { return 0; }
