/*
 * The C interface between the probe and a monitoring module.
 *
 * A monitoring module is a shared library that exports the functions below under exactly these names. The
 * probe opens it, looks every name up and calls:
 *
 *   GetApiLevel                once, at load; only KORVA_MOMO_API_LEVEL_5 and KORVA_MOMO_API_LEVEL_6 load
 *   InitializeModule           once, at load, with the module index and the probe's callback
 *   GetModuleInformationSync   twice, at load: first with a null buffer to learn the size, then to fill it
 *   CreateSensorInstance, DestroySensorInstance, ExecuteSensorScan, ExecuteMetaScan, ExecuteCheck
 *                              any number of times afterwards, possibly concurrently from several threads
 *
 * CleanupModule and GetModuleInformation are looked up but never called, so this header fixes no signature
 * for them and declares neither: a module may define them as it likes (or not at all). A loaded module stays
 * loaded until the process ends. GetApiLevel, InitializeModule and GetModuleInformationSync are required; a
 * module that lacks one of the five instance functions still loads, and operations needing the missing one
 * fail without calling into the module.
 *
 * Every function returning int32_t returns a status: 0 is success, any other value an error code that the
 * probe reports unchanged.
 *
 * Byte counts are pointer-width unsigned integers (size_t: 32 bits on the 32-bit ARM target). Every message
 * a module hands to the probe (module information, callback messages) is one encoded momo.MomoMessage. The
 * request bytes of CreateSensorInstance, ExecuteMetaScan and ExecuteCheck are the job's encoded
 * zephon.SensorDataMessage with its secret values already decrypted; they are valid only for the duration
 * of the call, so a module copies what it keeps. An empty request is passed with length 0 and must not be
 * read.
 */
#ifndef KORVA_MOMO_C_API_H
#define KORVA_MOMO_C_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KORVA_MOMO_API_LEVEL_5 5
#define KORVA_MOMO_API_LEVEL_6 6

/* The mode argument the probe always passes to GetModuleInformationSync. */
#define KORVA_MOMO_MODULE_INFORMATION_MODE 1u

/*
 * The probe's callback. A module passes its own module index (the one given to InitializeModule), a pointer
 * to one encoded MomoMessage and its byte count. It may be called from any thread, during an operation or at
 * any other time; it never waits. The bytes are read before it returns.
 */
typedef void (*MomoCallback)(uint64_t module_index, const uint8_t* message, size_t length);

/* The signatures of the ten functions, as the probe resolves them. */
typedef int32_t (*MomoGetApiLevelFn)(void);
typedef int32_t (*MomoInitializeModuleFn)(uint64_t module_index, MomoCallback callback);
/* CleanupModule and GetModuleInformation: only their addresses are kept, under this placeholder type. */
typedef void (*MomoUncalledFn)(void);
/*
 * `length` is read and written: on the first call (buffer null, *length 0) the module writes the size it
 * needs; on the second the probe passes that size and the module writes the number of bytes it stored.
 */
typedef int32_t (*MomoGetModuleInformationSyncFn)(uint8_t* buffer, size_t* length, uint32_t mode);
typedef int32_t (*MomoCreateSensorInstanceFn)(int32_t sensor_id, const uint8_t* request,
                                              size_t request_length);
typedef int32_t (*MomoDestroySensorInstanceFn)(int32_t sensor_id);
typedef int32_t (*MomoExecuteSensorScanFn)(int32_t sensor_id);
/*
 * The meta-scan id travels as one uint64_t holding the 32 bits of the signed id without sign extension: an
 * id of -5 arrives as 0x00000000FFFFFFFB. On the 32-bit ARM target this gives the argument words id, 0.
 */
typedef int32_t (*MomoExecuteMetaScanFn)(uint64_t meta_scan_id, const uint8_t* request,
                                         size_t request_length);
typedef int32_t (*MomoExecuteCheckFn)(int32_t check_id, const uint8_t* request, size_t request_length);

/* Declarations for module authors; the probe itself never links against these names. */
int32_t GetApiLevel(void);
int32_t InitializeModule(uint64_t module_index, MomoCallback callback);
int32_t GetModuleInformationSync(uint8_t* buffer, size_t* length, uint32_t mode);
int32_t CreateSensorInstance(int32_t sensor_id, const uint8_t* request, size_t request_length);
int32_t DestroySensorInstance(int32_t sensor_id);
int32_t ExecuteSensorScan(int32_t sensor_id);
int32_t ExecuteMetaScan(uint64_t meta_scan_id, const uint8_t* request, size_t request_length);
int32_t ExecuteCheck(int32_t check_id, const uint8_t* request, size_t request_length);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KORVA_MOMO_C_API_H */
