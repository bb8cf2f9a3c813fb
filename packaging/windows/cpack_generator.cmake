# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE), with
# CPACK_GENERATOR naming that one generator.
if(CPACK_GENERATOR STREQUAL "NSIS")
    # The installer puts the files straight into the folder the user picks;
    # NSIS's generator refuses a top folder and would say so on every run.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
