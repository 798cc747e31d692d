hv_fuzz(path SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_fuzz.cpp DEPS hv_os)
