hv_fuzz(gzip SOURCES ${CMAKE_CURRENT_LIST_DIR}/gzip_fuzz.cpp DEPS hv_base)
