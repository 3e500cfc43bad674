# One line per fuzz target (see CMakeLists.txt beside this file).
tarvo_fuzz_target(korvel97 DEPS tarvo_korvel97)
tarvo_fuzz_target(korvel_stack DEPS tarvo_protocol)
tarvo_fuzz_target(tarvo_formats DEPS tarvo_protocol)
tarvo_fuzz_target(codepage DEPS tarvo_foundation)
tarvo_fuzz_target(connection_string DEPS tarvo_comm)
tarvo_fuzz_target(ethernet_menu DEPS tarvo_core)
tarvo_fuzz_target(config_xml DEPS tarvo_app)
tarvo_fuzz_target(save_xml DEPS tarvo_app tarvo_sim)
