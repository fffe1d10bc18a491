// The program that makes the test programs' shared precompiled header: built
// with their options and none of their own macros, which the compiler would
// otherwise require of every program that uses the header.
int main() {
    return 0;
}
