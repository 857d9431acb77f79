/* The anchor of the start-up benchmark: a process that starts and ends. */
int main(void) { return 0; }
