# One line per fuzz target (see CMakeLists.txt beside this file).
tarvo_fuzz_target(korvel97 DEPS tarvo_korvel97)
