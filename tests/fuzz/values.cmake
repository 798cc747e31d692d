hv_fuzz(values SOURCES ${CMAKE_CURRENT_LIST_DIR}/values_fuzz.cpp DEPS hv_base)
