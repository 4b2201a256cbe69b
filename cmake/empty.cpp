// The shared library's code all comes from the core library; CMake wants one source.
