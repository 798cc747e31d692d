hv_fuzz(parquet SOURCES ${CMAKE_CURRENT_LIST_DIR}/parquet_fuzz.cpp DEPS hv_parquet hv_base)
