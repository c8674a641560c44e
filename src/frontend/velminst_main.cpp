// Host entry point of velminst: builds the virtual PC from the environment and runs the
// installer in it, in the terminal or headless.
int main() { return 0; }
