// A library bound by ordinal, for the library loader's tests.
extern "C" __attribute__((visibility("default"))) int ordinal_1() { return 11; }
extern "C" __attribute__((visibility("default"))) int ordinal_7() { return 77; }
