/*
 * Test-only functions that every test module exports beside the module interface, so that tests can see
 * what the module received and steer what it returns. Reach them with dlopen(path, RTLD_NOW | RTLD_NOLOAD)
 * on the path the loader opened and dlsym (see test_modules.h).
 */
#ifndef KORVA_TEST_MODULE_API_H
#define KORVA_TEST_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestModuleCall {
  /* "CreateSensorInstance", "DestroySensorInstance", "ExecuteSensorScan", "ExecuteMetaScan", "ExecuteCheck"
   */
  char function[32];
  /* The id argument as it arrived, widened without sign extension: an int32 id in its low 32 bits, the
   * meta-scan id as the whole uint64_t word. */
  uint64_t id;
  size_t request_length;
} TestModuleCall;

/* How often InitializeModule was called, and the index and callback of its last call. */
int32_t TestModule_InitializeCount(void);
uint64_t TestModule_InitializeIndex(void);
void* TestModule_InitializeCallback(void);
/* How often GetModuleInformationSync was called. */
int32_t TestModule_InformationCallCount(void);

/* The instance calls received so far, in order of arrival. */
size_t TestModule_CallCount(void);
/* Copies call i; returns 0, or -1 when there is no such call. */
int32_t TestModule_GetCall(size_t i, TestModuleCall* out);
/* Copies up to `capacity` bytes of the request of call i; returns the request's full length. */
size_t TestModule_GetRequest(size_t i, uint8_t* buffer, size_t capacity);

/* The status the named instance function returns from now on (0 at start). */
void TestModule_SetStatus(const char* function, int32_t status);

/* hang: instance calls block until released. Open lets every waiting and later call return; Close makes
 * later calls block again. Waiting is the number of calls blocked right now. */
void TestModule_OpenGate(void);
void TestModule_CloseGate(void);
size_t TestModule_Waiting(void);

/* threads: waits until every thread the module started has finished (at most timeout_ms); returns 0 on
 * success, -1 on time-out. */
int32_t TestModule_JoinThreads(int32_t timeout_ms);
/* threads: the number of callback calls made from the module's own threads so far. */
size_t TestModule_ThreadMessagesSent(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KORVA_TEST_MODULE_API_H */
