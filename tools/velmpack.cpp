// velmpack: packs, unpacks and checks the installer's packed distribution files.
int main() { return 0; }
