// The precompiled header targets (quenzo_pch, quenzo_test_pch in the top
// CMakeLists.txt) compile their header; a library needs one source of its own.
