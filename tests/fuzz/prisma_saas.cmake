hv_fuzz(prisma_saas SOURCES ${CMAKE_CURRENT_LIST_DIR}/prisma_saas_fuzz.cpp
  DEPS hv_adapter_prisma_saas)
