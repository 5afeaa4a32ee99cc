// Compiles the tests' shared precompiled header (see cmake/tests.cmake).
