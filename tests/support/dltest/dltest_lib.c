/* A small shared library loaded by the dynamic-loading tests. */
int jt_dltest_answer(void) { return 42; }

const char *jt_dltest_name(void) { return "jt_dltest"; }
