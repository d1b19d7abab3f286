// A shared object without entry points.
extern "C" int wystrel_test_unrelated_function() {
    return 1;
}
