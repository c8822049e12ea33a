/* A host in plain C that knows the plug-in only by its binary interface: slot indices, record offsets, codes. */
/*
 * Every interface is a table of function pointers addressed by slot index,
 * written from the interface's slot lists and record layouts, never from the
 * C++ headers of the project (C cannot include them). The host loads the
 * shared object given as argv[1], finds the plug-in through the one exported
 * symbol and drives a parameter object and voices through their slots with
 * its own allocator and contexts, whose tables are C as well.
 *
 * Exit status 0 when every check holds; every failed check prints a line.
 */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- checks ------------------------------------------------------------ */

static int g_failures = 0;

/* Evaluates the condition exactly once and, when it fails, counts it and lets the run go on, so
   one run reports every broken rule. The message arguments are evaluated only on failure. Code
   that would crash after a failed check needs its own test, as the voice functions do with a null
   instance. The do/while shell makes the macro one statement, usable under an if without braces. */
#define CHECK(cond, ...)                                                    \
    do                                                                      \
    {                                                                       \
        if (!(cond))                                                        \
        {                                                                   \
            ++g_failures;                                                   \
            fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);            \
            fprintf(stderr, __VA_ARGS__);                                   \
            fputc('\n', stderr);                                            \
        }                                                                   \
    } while (0)

/* ---- codes of the interface ------------------------------------------- */

enum
{
    /* Two kinds of code share this list: 1, 2 and 31 are compared with return values, while 17 and
       45 are compared with the state word of an output buffer after Execute. */
    kSuccess = 1,
    kFail = 2,
    kNoMoreData = 17,
    kUnknownParamId = 31,
    kDataReady = 45,
};

enum
{
    /* The first three codes together pick the plug-in's node out of the registration list, and the
       process callback has to be registered under the same three. */
    kTypeCode = 2,
    kCompanyId = 0,
    kPluginId = 184,
    kRegistrationReason = 1,
    kTeardownLocation = 128,
    kInfoBuildVersion = 517889,
    kOutputRate = 48000,
};

/* ---- slot indices ------------------------------------------------------ */

/* Plug-in instance: two destructor slots first, then the operations. */
enum
{
    /* The host calls neither destructor slot. It ends an object through its Term slot and passes
       the allocator along, so both entries matter here only because they shift every later index
       by two. */
    kInstDestructor = 0,
    kInstDeletingDestructor = 1,
    kInstTerm = 2,
    kInstReset = 3,
    kInstGetPluginInfo = 4,
    kInstConstant5 = 5,  /* int32_t 0 */
    kInstConstant6 = 6,  /* int32_t 0 */
    kInstInit = 7,
    kInstGetDuration = 8,
    kInstConstant9 = 9,  /* float 1.0f */
    kInstStopLooping = 10,
    kInstConstant11 = 11, /* int32_t 1 */
    kInstConstant12 = 12, /* int32_t 0 */
    kInstExecute = 13,
    kInstSlots = 14,
};

/* Parameter object: two destructor slots first, then the operations. */
enum
{
    kParDestructor = 0,
    kParDeletingDestructor = 1,
    kParSetParameter = 2,
    kParClone = 3,
    kParInit = 4,
    kParTerm = 5,
    kParSetFromBlock = 6,
    kParSlots = 7,
};

/* Host-implemented interfaces: no destructor, operations from slot 0. */
enum
{
    /* These indices also place the functions in kAllocatorSlots through designated initializers,
       so the order in which that table is written has no effect, while a changed number here moves
       the function the plug-in reaches. */
    kAllocAllocate = 0,
    kAllocFree = 1,
    kAllocReallocate = 2,
    kAllocSlots = 3,
};

enum
{
    kCtxGetProcessContext = 0,
    kCtxGetMediaBlock = 1,
    kCtxPostHostMessage = 2,
    kCtxGetSelectionKey = 3,
    kCtxGetLoopCount = 4,
    kCtxSlots = 5,
};

enum
{
    kGlobRegisterProcessCallback = 0,
    kGlobGetRandomInteger = 1,
    kGlobSlots = 2,
};

/* Any function; cast to the slot's own type before a call. */
typedef void (*AnyFn)(void);

/* An object of a C++ interface starts with a pointer to its slot table. */
static AnyFn Slot(void* object, int index)
{
    /* The object is read as a pointer to its table, so the table pointer has to be the first word
       of the object. The index is not checked against a table size: callers pass only indices
       below kInstSlots or kParSlots, according to the kind of object. */
    AnyFn const* table = *(AnyFn const* const*)object;
    return table[index];
}

/* ---- records ----------------------------------------------------------- */

/* Registration node: pointer fields take the target's pointer size. */
typedef struct Node
{
    /* A null link ends the list; main walks it from the exported head. */
    struct Node* next;
    uint8_t typeCode;
    /* Spells out the gap before the next 32-bit field, so that main can require these bytes to be
       0 instead of leaving them as unnamed padding. */
    uint8_t pad[3];
    uint32_t companyId;
    uint32_t pluginId;
    void* (*createInstance)(void* allocator);
    void* (*createParams)(void* allocator);
    void* reserved0;
    void* reserved1;
    void (*registrationCallback)(void* globalContext, uint32_t reason);
    uint32_t reserved2[6];
} Node;

#if UINTPTR_MAX == 0xFFFFFFFFu
/* Only a build with 4-byte pointers can be held to these fixed offsets. With wider pointers the
   same declaration is laid out by the compiler and the numbers differ, so the check is left out
   there. */
_Static_assert(offsetof(Node, typeCode) == 4 && offsetof(Node, companyId) == 8 && offsetof(Node, pluginId) == 12 &&
                   offsetof(Node, createInstance) == 16 && offsetof(Node, createParams) == 20 &&
                   offsetof(Node, reserved0) == 24 && offsetof(Node, reserved1) == 28 &&
                   offsetof(Node, registrationCallback) == 32 && offsetof(Node, reserved2) == 36 &&
                   sizeof(Node) == 60,
               "registration node, 4-byte pointers");
#endif

/* Output buffer: samples, a host word, state, frames offered, frames written. */
typedef struct AudioBuffer
{
    float* samples;
    void* reserved;
    /* The host sets this to 0 before each Execute and expects 45 or 17 afterwards. */
    uint32_t state;
    uint16_t maxFrames;
    /* In frames, and valid only up to maxFrames. A larger value would send a reader past the
       samples that were offered, so ExecuteOnce tests it before it uses it as a loop bound. */
    uint16_t validFrames;
} AudioBuffer;

#if UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(offsetof(AudioBuffer, state) == 8 && offsetof(AudioBuffer, maxFrames) == 12 &&
                   offsetof(AudioBuffer, validFrames) == 14 && sizeof(AudioBuffer) == 16,
               "audio buffer, 4-byte pointers");
#endif

/* Output format: the sample rate first, then a word of the host's. */
typedef struct AudioFormat
{
    /* The voices hand this over as 0. A successful Init has to write 48000 here, and the Init that
       fails for want of files has to leave the 0 alone. */
    uint32_t sampleRate;
    uint32_t channels;
} AudioFormat;

/* ---- slot signatures ----------------------------------------------------- */

typedef int32_t (*InstTermFn)(void* self, void* allocator);
/* The object travels as an ordinary first argument, which is how C++ member functions take it
   under the platform's C++ binary interface. The types must match the slot exactly, since calling
   a function through a pointer of another type has undefined behaviour and the casts silence the
   compiler. */
typedef int32_t (*InstNoArgFn)(void* self);
typedef int32_t (*InstInfoFn)(void* self, void* info);
typedef int32_t (*InstInitFn)(void* self, void* allocator, void* context, void* params, AudioFormat* format);
typedef float (*InstFloatFn)(void* self);
typedef void (*InstExecuteFn)(void* self, AudioBuffer* buffer);

/* The id is a signed 16-bit number: main passes both 0x7FFF, its largest value, and -1. The size
   tells how many bytes stand behind the value pointer. */
typedef int32_t (*ParSetParameterFn)(void* self, int16_t id, const void* value, uint32_t size);
typedef void* (*ParCloneFn)(void* self, void* allocator);
typedef int32_t (*ParInitFn)(void* self, void* allocator, const void* block, uint32_t size);
typedef int32_t (*ParTermFn)(void* self, void* allocator);
typedef int32_t (*ParSetFromBlockFn)(void* self, const void* block, uint32_t size);

typedef void (*ProcessCallbackFn)(void* globalContext, uint32_t location, void* cookie);

/* ---- the host's allocator ---------------------------------------------- */

enum
{
    kMaxBlocks = 256
};

/* One live block with its size and the source tag it was requested with. The tag text is copied
   and cut to 31 characters, so the record does not depend on how long the caller's string lives. */
typedef struct BlockRecord
{
    void* block;
    uint32_t size;
    char source[32];
    int32_t line;
} BlockRecord;

/* Allocator object handed to the plug-in, which sees only its first field, so the slot pointer
   must stay first. The records in use are live[0] up to live[liveCount - 1] without gaps; Free
   keeps it that way. The counters only grow and are judged at the end of main. */
typedef struct Allocator
{
    const AnyFn* slots;
    BlockRecord live[kMaxBlocks];
    int liveCount;
    int requests;
    int badFrees;
} Allocator;

/* Compares start addresses only, so a pointer into the middle of a block is not found. Null is
   never found either, because only successful allocations are recorded. */
static int FindBlock(Allocator* a, void* block)
{
    for (int i = 0; i < a->liveCount; ++i)
        if (a->live[i].block == block)
            return i;
    return -1;
}

/* Whether `block` is live and was requested with this tag. */
static int HasTag(Allocator* a, void* block, const char* source, int32_t line)
{
    const int i = FindBlock(a, block);
    return i >= 0 && strcmp(a->live[i].source, source) == 0 && a->live[i].line == line;
}

/* Counts the request before anything can fail, so the total includes refused ones. Returns null
   when all 256 records are taken or memory runs out, and in both cases records nothing. */
static void* Allocate(Allocator* a, uint32_t size, const char* source, int32_t line)
{
    ++a->requests;
    if (a->liveCount == kMaxBlocks)
        return NULL;
    void* block = NULL;
    /* A request for 0 bytes still takes 1 byte, which gives it an address of its own that Free can
       find again. Blocks are aligned to 16 bytes. */
    if (posix_memalign(&block, 16, size ? size : 1) != 0)
        return NULL;
    /* Fresh blocks hold garbage, as a host's may. */
    memset(block, 0xA5, size);
    BlockRecord* r = &a->live[a->liveCount++];
    r->block = block;
    r->size = size;
    snprintf(r->source, sizeof r->source, "%s", source ? source : "(null)");
    r->line = line;
    return block;
}

/* Null is accepted and ignored. An unknown pointer is counted and not passed to free(), which
   would corrupt the host's own heap; the run goes on and main reports the count. */
static void Free(Allocator* a, void* block)
{
    if (block == NULL)
        return;
    const int i = FindBlock(a, block);
    if (i < 0)
    {
        ++a->badFrees;
        return;
    }
    free(block);
    /* Closes the gap by moving the last record into it. With three live blocks and i = 0, record 2
       moves to place 0 and the count becomes 2. Order is lost, which no lookup relies on. */
    a->live[i] = a->live[--a->liveCount];
}

/* Stricter than the C library's realloc: a null or unknown block counts as a bad free and yields
   null. The old block stays allocated and recorded when no new one can be had, so the caller still
   owns it. */
static void* Reallocate(Allocator* a, void* block, uint32_t size, const char* source, int32_t line)
{
    ++a->requests;
    const int i = FindBlock(a, block);
    if (i < 0)
    {
        ++a->badFrees;
        return NULL;
    }
    /* Takes a second block while the first still exists, so the address changes on every call,
       even when shrinking. A caller that goes on using the old pointer cannot pass unnoticed by
       luck of an in-place resize. */
    void* fresh = NULL;
    if (posix_memalign(&fresh, 16, size ? size : 1) != 0)
        return NULL;
    /* Copies the smaller of the two sizes. Growing from 100 to 200 bytes keeps 100 and leaves the
       other 100 as 0xA5 garbage; shrinking from 100 to 40 keeps 40. */
    const uint32_t keep = a->live[i].size < size ? a->live[i].size : size;
    memset(fresh, 0xA5, size);
    memcpy(fresh, block, keep);
    free(block);
    a->live[i].block = fresh;
    a->live[i].size = size;
    snprintf(a->live[i].source, sizeof a->live[i].source, "%s", source ? source : "(null)");
    a->live[i].line = line;
    return fresh;
}

static const AnyFn kAllocatorSlots[kAllocSlots] = {
    [kAllocAllocate] = (AnyFn)Allocate,
    [kAllocFree] = (AnyFn)Free,
    [kAllocReallocate] = (AnyFn)Reallocate,
};

/* ---- the host's process-wide context ----------------------------------- */

typedef struct GlobalContext
{
    /* Must stay the first field: the plug-in receives a pointer to this record and finds the slot
       table at its start. */
    const AnyFn* slots;
    uint32_t random;
    int registrations;
    uint32_t regType, regCompany, regPlugin, regLocation;
    void* regCookie;
    ProcessCallbackFn callback;
} GlobalContext;

/* Stores only the latest registration, while the counter shows how many there were. Nothing is
   called here; main checks the stored codes and calls the callback itself at the very end. */
static int32_t RegisterProcessCallback(GlobalContext* g, uint32_t typeCode, uint32_t companyId, uint32_t pluginId,
                                       ProcessCallbackFn callback, uint32_t location, void* cookie)
{
    ++g->registrations;
    g->regType = typeCode;
    g->regCompany = companyId;
    g->regPlugin = pluginId;
    g->regLocation = location;
    g->regCookie = cookie;
    g->callback = callback;
    return kSuccess;
}

static uint32_t GetRandomInteger(GlobalContext* g)
{
    /* Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same everywhere
       and, from the fixed seed in main, the same in each run for the same order of calls. The full
       32 bits stay as state; only the returned copy is shifted. */
    g->random = g->random * 1103515245u + 12345u;
    return g->random >> 1; /* [0, 2^31 - 1] */
}

static const AnyFn kGlobalSlots[kGlobSlots] = {
    [kGlobRegisterProcessCallback] = (AnyFn)RegisterProcessCallback,
    [kGlobGetRandomInteger] = (AnyFn)GetRandomInteger,
};

/* ---- the host's per-voice context ---------------------------------------- */

enum
{
    kMaxFiles = 4,
    kScratchBytes = 64 * 1024
};

/* Context of one voice, with the slot pointer first for the plug-in. The files are borrowed from
   main, while scratch belongs to the context: InitContext allocates it and the voice function that
   made the context frees it on every way out. */
typedef struct SourceContext
{
    const AnyFn* slots;
    GlobalContext* global;
    const uint8_t* files[kMaxFiles];
    uint32_t fileSizes[kMaxFiles];
    int fileCount;
    /* Successful fetches counted per file index, which lets a voice test show that Init read each
       file at least once. */
    int requests[kMaxFiles];
    int badRequests;
    int16_t loopCount;
    uint32_t selectionKey;
    int messages;
    char lastMessage[96];
    int32_t lastLevel;
    /* A media block lives only for the call that fetched it: every call
       copies the file here, and the host scribbles over it afterwards. */
    uint8_t* scratch;
} SourceContext;

static void* GetProcessContext(SourceContext* c)
{
    return c->global;
}

/* A request outside the sound is counted and leaves both outputs as the caller had them. There is
   one scratch area for all files, so fetching file 1 overwrites the bytes that an earlier fetch of
   file 0 pointed to. */
static void GetMediaBlock(SourceContext* c, int32_t index, const uint8_t** data, uint32_t* size)
{
    if (index < 0 || index >= c->fileCount || c->files[index] == NULL)
    {
        ++c->badRequests;
        return;
    }
    ++c->requests[index];
    /* No size test stands here, so a file must fit the 64 KiB scratch area. The files MakeFile
       builds are 4248 bytes long. */
    memcpy(c->scratch, c->files[index], c->fileSizes[index]);
    *data = c->scratch;
    *size = c->fileSizes[index];
}

/* Copies the text, cut to 95 characters, because the caller's string need not outlive the call.
   Only the last message is kept; the counter tells whether there were more. */
static void PostHostMessage(SourceContext* c, const char* text, int32_t level)
{
    ++c->messages;
    snprintf(c->lastMessage, sizeof c->lastMessage, "%s", text ? text : "(null)");
    c->lastLevel = level;
}

static uint32_t GetSelectionKey(SourceContext* c)
{
    return c->selectionKey;
}

static int16_t GetLoopCount(SourceContext* c)
{
    return c->loopCount;
}

static const AnyFn kContextSlots[kCtxSlots] = {
    [kCtxGetProcessContext] = (AnyFn)GetProcessContext,
    [kCtxGetMediaBlock] = (AnyFn)GetMediaBlock,
    [kCtxPostHostMessage] = (AnyFn)PostHostMessage,
    [kCtxGetSelectionKey] = (AnyFn)GetSelectionKey,
    [kCtxGetLoopCount] = (AnyFn)GetLoopCount,
};

/* Invalidates whatever media block the plug-in was last handed. */
static void ScribbleMedia(SourceContext* c)
{
    memset(c->scratch, 0xFF, kScratchBytes); /* NaN floats, huge counts */
}

/* ---- little-endian writers ------------------------------------------------ */

static void PutU32(uint8_t* out, size_t offset, uint32_t v)
{
    /* Shifting the value, instead of copying its memory, gives the same bytes on a host of either
       byte order: 0x01020304 is written as 04 03 02 01. */
    for (int i = 0; i < 4; ++i)
        out[offset + (size_t)i] = (uint8_t)(v >> (8 * i));
}

static void PutF32(uint8_t* out, size_t offset, float f)
{
    uint32_t v;
    /* Moves the bit pattern with memcpy, which is defined where a pointer cast would break the
       aliasing rules. For 1.0f the pattern is 0x3F800000, stored as 00 00 80 3F, the same bytes
       main spells out for its first parameter update. */
    memcpy(&v, &f, 4);
    PutU32(out, offset, v);
}

/* ---- analysis files -------------------------------------------------------- */

/* One analysis file: 48-byte header, poles, residues, excitation samples,
   then mode records (12 bytes + 8 per breakpoint). */
typedef struct FileTuning
{
    float modeFrequency[2];
    float poleFrequency;
    /* Written twice by MakeFile: into the header and as the time of the last breakpoint of each
       mode, so the two always agree. */
    uint32_t endTime;
} FileTuning;

enum
{
    kPoleCount = 2,
    kExciteSamples = 1024,
    kModeCount = 2,
    kBreakpoints = 3
};

/* Builds one file in the caller's buffer and returns its length, or 0 without writing a byte when
   the capacity is too small. The result depends on the tuning alone, so each run feeds the plug-in
   the same data. */
static uint32_t MakeFile(uint8_t* out, size_t capacity, const FileTuning* tuning)
{
    /* Works out to 48 + 16 + 16 + 4096 + 2 * 36 = 4248 bytes. The writes below advance by the same
       amounts, so a change to a record's layout has to be made in both places. */
    const uint32_t size =
        48 + 8 * kPoleCount + 8 * kPoleCount + 4 * kExciteSamples + kModeCount * (12 + 8 * kBreakpoints);
    if (size > capacity)
        return 0;
    /* Clears the bytes that no write below reaches: the header from 12 to 15 and from 36 to 47,
       and the three bytes after each breakpoint count. */
    memset(out, 0, size);
    PutF32(out, 0, 48000.0f);      /* sample rate */
    PutF32(out, 4, 0.0f);          /* onset time */
    PutF32(out, 8, 0.25f);         /* direct gain */
    PutU32(out, 16, kPoleCount);   /* residue count */
    PutU32(out, 20, kPoleCount);   /* pole count */
    PutU32(out, 24, kExciteSamples);
    PutU32(out, 28, tuning->endTime);
    PutU32(out, 32, kModeCount);

    /* One conjugate pole pair just inside the unit circle. */
    const double w = 2.0 * 3.14159265358979 * tuning->poleFrequency / 48000.0;
    /* Radius 0.995 keeps the poles inside the unit circle, so their response dies away. For 900
       Hz, w is about 0.1178, which gives re near 0.9881 and im near 0.1170. */
    const float re = (float)(0.995 * cos(w)), im = (float)(0.995 * sin(w));
    size_t at = 48;
    PutF32(out, at, re);
    PutF32(out, at + 4, im);
    PutF32(out, at + 8, re);
    PutF32(out, at + 12, -im);
    at += 8 * kPoleCount;
    /* The residues are conjugates of each other, in the same order as the poles. Their imaginary
       parts therefore cancel and the pair contributes a real signal. */
    PutF32(out, at, 0.01f);
    PutF32(out, at + 4, -0.02f);
    PutF32(out, at + 8, 0.01f);
    PutF32(out, at + 12, 0.02f);
    at += 8 * kPoleCount;

    /* A decaying noise burst. */
    uint32_t noise = 12345u;
    for (uint32_t i = 0; i < kExciteSamples; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        /* The top 24 bits give a whole number from 0 to 16777215, which a float holds exactly.
           Dividing by 8388608 and subtracting 1 maps it to [-1, 1): 8388608 itself becomes 0. */
        const float n = (float)(int32_t)(noise >> 8) / 8388608.0f - 1.0f;
        /* The envelope falls to about 0.37 after 200 samples and to about 0.006 at the last one,
           so the excitation does not stop with an audible step. */
        PutF32(out, at, n * expf(-(float)i / 200.0f));
        at += 4;
    }

    for (int m = 0; m < kModeCount; ++m)
    {
        PutF32(out, at, tuning->modeFrequency[m]);
        PutF32(out, at + 4, 0.0f);
        /* The count is a single byte, followed by three zero bytes that bring the record head to
           12 and the breakpoints to a 4-byte boundary. */
        out[at + 8] = kBreakpoints;
        at += 12;
        /* The gain rises from 0 to 0.3 at time 64 and returns to 0 at the end time. Times must
           ascend, so the end time has to stay above 64; the tunings in main use 4800 and 3600. */
        const uint32_t times[kBreakpoints] = {0, 64, tuning->endTime};
        const float gains[kBreakpoints] = {0.0f, 0.3f, 0.0f};
        for (int b = 0; b < kBreakpoints; ++b)
        {
            PutU32(out, at, times[b]);
            PutF32(out, at + 4, gains[b]);
            at += 8;
        }
    }
    return size;
}

/* ---- the parameter block ----------------------------------------------------- */

enum
{
    kBlockBytes = 60
};

/* Readable form of the block, with its fields in the order of their offsets. It is never passed to
   the plug-in itself: MakeBlock writes the 15 values out at 4 bytes each, which makes the 60 bytes
   independent of how the compiler lays out this struct. */
typedef struct BlockValues
{
    float weight, force, loopInterval, strikePoint, coarseness;
    int32_t fileCount;
    uint32_t exciterMaskLow, exciterMaskHigh, resonatorMaskLow, resonatorMaskHigh;
    float outputLevel, weightRandom, forceRandom, strikePointRandom, coarsenessRandom;
} BlockValues;

static void MakeBlock(uint8_t out[kBlockBytes], const BlockValues* v)
{
    PutF32(out, 0, v->weight);
    PutF32(out, 4, v->force);
    PutF32(out, 8, v->loopInterval);
    PutF32(out, 12, v->strikePoint);
    PutF32(out, 16, v->coarseness);
    PutU32(out, 20, (uint32_t)v->fileCount);
    PutU32(out, 24, v->exciterMaskLow);
    PutU32(out, 28, v->exciterMaskHigh);
    PutU32(out, 32, v->resonatorMaskLow);
    PutU32(out, 36, v->resonatorMaskHigh);
    PutF32(out, 40, v->outputLevel);
    PutF32(out, 44, v->weightRandom);
    PutF32(out, 48, v->forceRandom);
    PutF32(out, 52, v->strikePointRandom);
    PutF32(out, 56, v->coarsenessRandom);
}

/* ---- driving a voice ------------------------------------------------------------ */

enum
{
    kBufferFrames = 512,
    kGuardFloats = 16
};

/* A quiet NaN with a payload of its own, which serves two checks. A frame reported as valid but
   never written is still a NaN and counts as not finite; a changed pattern behind the valid frames
   shows a write past the reported count. */
static const uint32_t kGuardBits = 0x7FC0B0E1u;

/* Sums over any number of Execute calls. It must start zeroed: the peak and the sums build up from
   0, and a lastState of 0 is neither end nor data, which lets the render loops begin. */
typedef struct RenderStats
{
    uint64_t frames;
    int buffers;
    int badStates;
    int overruns;
    int nonFinite;
    int guardHits;
    double energy;
    float peak;
    uint32_t lastState;
} RenderStats;

/* One Execute through slot 13 into a buffer with a guard after its frames. */
static void ExecuteOnce(void* instance, SourceContext* context, float* samples, RenderStats* s)
{
    /* Refills the whole array before each call, so samples left by the previous buffer cannot pass
       for new ones. The pattern is copied as bytes because a float assignment might alter the
       NaN's payload. */
    for (int i = 0; i < kBufferFrames + kGuardFloats; ++i)
        memcpy(&samples[i], &kGuardBits, 4);
    AudioBuffer buffer;
    buffer.samples = samples;
    buffer.reserved = NULL;
    /* Starting values that expose a field left unwritten: state 0 counts as a bad state, and the
       0xFFFF put into validFrames below exceeds the 512 frames offered and counts as an overrun. */
    buffer.state = 0;
    buffer.maxFrames = kBufferFrames;
    buffer.validFrames = 0xFFFF;
    /* Spoils the media before the call, so a voice that kept a pointer from an earlier fetch,
       instead of its own copy, computes from NaNs and shows up in the non-finite count. */
    ScribbleMedia(context);
    ((InstExecuteFn)Slot(instance, kInstExecute))(instance, &buffer);
    ++s->buffers;
    s->lastState = buffer.state;
    if (buffer.state != kDataReady && buffer.state != kNoMoreData)
        ++s->badStates;
    /* Has to come before the loops below, which use validFrames as an index limit. An overrun adds
       no frames, and the callers' loops that run to the end of a voice stop on it. */
    if (buffer.validFrames > buffer.maxFrames)
    {
        ++s->overruns;
        return;
    }
    for (int i = 0; i < buffer.validFrames; ++i)
    {
        const float x = samples[i];
        /* A NaN or infinity is counted and skipped, since adding it would make the energy useless
           for the whole run. */
        if (!isfinite(x))
        {
            ++s->nonFinite;
            continue;
        }
        s->energy += (double)x * x;
        if (fabsf(x) > s->peak)
            s->peak = fabsf(x);
    }
    /* Covers the unused part of the buffer as well as the 16 guard floats. Bits are compared
       because a NaN is unequal even to itself, so a float comparison would report each untouched
       sample. */
    for (int i = buffer.validFrames; i < kBufferFrames + kGuardFloats; ++i)
    {
        uint32_t bits;
        memcpy(&bits, &samples[i], 4);
        if (bits != kGuardBits)
            ++s->guardHits;
    }
    s->frames += buffer.validFrames;
}

static void CheckRender(const char* what, const RenderStats* s)
{
    CHECK(s->badStates == 0, "%s: %d buffers with a state neither 45 nor 17", what, s->badStates);
    CHECK(s->overruns == 0, "%s: %d buffers reported more frames than offered", what, s->overruns);
    CHECK(s->nonFinite == 0, "%s: %d samples are not finite", what, s->nonFinite);
    CHECK(s->guardHits == 0, "%s: %d samples written past the reported frames", what, s->guardHits);
    /* Zero frames give an rms of 0, which then fails the silence check, instead of a division by
       zero. */
    const double rms = s->frames ? sqrt(s->energy / (double)s->frames) : 0.0;
    CHECK(rms > 1e-4 && s->peak > 1e-3, "%s: silent (rms %g, peak %g over %llu frames)", what, rms, s->peak,
          (unsigned long long)s->frames);
    printf("%s: %llu frames in %d buffers, rms %.4g, peak %.4g (silence: 0)\n", what, (unsigned long long)s->frames,
           s->buffers, rms, s->peak);
}

/* ---- the host ------------------------------------------------------------------ */

typedef struct Host
{
    void* library;
    const char* path;
    void* head;
    Node* node;
    Allocator allocator;
    GlobalContext global;
} Host;

/* Zeroes the record, so counters start at 0 and all file entries are null until the voice function
   fills them in. The caller must free the scratch area. */
static void InitContext(SourceContext* c, Host* h, int16_t loopCount, uint32_t key)
{
    memset(c, 0, sizeof *c);
    c->slots = kContextSlots;
    c->global = &h->global;
    c->loopCount = loopCount;
    c->selectionKey = key;
    c->scratch = (uint8_t*)malloc(kScratchBytes);
}

/* Every slot of a table points into the library's code: the same object
   file as the library's exported list head. */
static void CheckSlotsInLibrary(Host* h, void* object, int slots, const char* what)
{
    Dl_info headInfo;
    memset(&headInfo, 0, sizeof headInfo);
    /* Without a base address for the list head there is nothing to compare with, so that one
       failure is reported and the loop over the slots is skipped. */
    const int haveHead = dladdr(h->head, &headInfo) != 0 && headInfo.dli_fbase != NULL;
    CHECK(haveHead, "the list head lies in no loaded object");
    for (int i = 0; i < slots && haveHead; ++i)
    {
        Dl_info info;
        memset(&info, 0, sizeof info);
        const AnyFn fn = Slot(object, i);
        void* address;
        /* ISO C defines no conversion from a function pointer to void*, while dladdr wants the
           latter, so the bytes are copied. */
        memcpy(&address, &fn, sizeof address);
        const int here = address != NULL && dladdr(address, &info) != 0 && info.dli_fbase == headInfo.dli_fbase;
        CHECK(here, "%s slot %d does not point into %s", what, i, h->path);
    }
}

/* The first calls on each table answer what their slot promises, without
   touching memory the host has not handed over; a host that reaches the
   wrong operations stops here instead of corrupting itself. */
static int ProbeTables(void* instance, void* params)
{
    int ok = 1;
    uint8_t info[16];
    /* Filling the record with 0xAA shows which bytes the plug-in wrote: 0, 4 to 7 and 8 are
       expected to change, while 1 to 3 and 9 are checked to be untouched. */
    memset(info, 0xAA, sizeof info);
    const int32_t r = ((InstInfoFn)Slot(instance, kInstGetPluginInfo))(instance, info);
    uint32_t version;
    memcpy(&version, info + 4, 4);
    CHECK(r == kSuccess, "instance slot %d (GetPluginInfo) returned %d, expected %d", kInstGetPluginInfo, r,
          kSuccess);
    CHECK(info[0] == kTypeCode && version == kInfoBuildVersion && info[8] == 1,
          "instance slot %d (GetPluginInfo) wrote type %u, version %u, flag %u; expected %d, %d, 1",
          kInstGetPluginInfo, info[0], version, info[8], kTypeCode, kInfoBuildVersion);
    CHECK(info[1] == 0xAA && info[2] == 0xAA && info[3] == 0xAA && info[9] == 0xAA,
          "GetPluginInfo wrote bytes of the record it leaves alone");
    /* Only a wrong return value or type code means that the slot led somewhere else and ends the
       run. A different version or flag is a failed check, but the table is still usable. */
    if (r != kSuccess || info[0] != kTypeCode)
        ok = 0;

    const float one = 1.0f;
    /* An id the object does not know is a harmless probe: the right operation answers 31, and the
       object has not been through Init yet. */
    const int32_t unknown = ((ParSetParameterFn)Slot(params, kParSetParameter))(params, 17, &one, sizeof one);
    CHECK(unknown == kUnknownParamId, "parameter slot %d (SetParameter id 17) returned %d, expected %d",
          kParSetParameter, unknown, kUnknownParamId);
    if (unknown != kUnknownParamId)
        ok = 0;
    return ok;
}

/* Called on an instance before Init and again after it, so these answers must not depend on the
   state of the voice. */
static void CheckConstantSlots(void* instance)
{
    const int32_t c5 = ((InstNoArgFn)Slot(instance, kInstConstant5))(instance);
    const int32_t c6 = ((InstNoArgFn)Slot(instance, kInstConstant6))(instance);
    const float c9 = ((InstFloatFn)Slot(instance, kInstConstant9))(instance);
    const int32_t c11 = ((InstNoArgFn)Slot(instance, kInstConstant11))(instance);
    const int32_t c12 = ((InstNoArgFn)Slot(instance, kInstConstant12))(instance);
    CHECK(c5 == 0, "instance slot 5 returned %d, expected 0", c5);
    CHECK(c6 == 0, "instance slot 6 returned %d, expected 0", c6);
    CHECK(c9 == 1.0f, "instance slot 9 returned %g, expected 1.0", (double)c9);
    CHECK(c11 == 1, "instance slot 11 returned %d, expected 1", c11);
    CHECK(c12 == 0, "instance slot 12 returned %d, expected 0", c12);
}

static int32_t SetParam(void* params, int16_t id, const void* value, uint32_t size)
{
    return ((ParSetParameterFn)Slot(params, kParSetParameter))(params, id, value, size);
}

/* Returns null after reporting it, and each caller tests for that. The tag check compares the
   source text and number exactly, so both are part of what this host demands of the plug-in. */
static void* NewInstance(Host* h)
{
    void* instance = h->node->createInstance(&h->allocator);
    CHECK(instance != NULL, "the instance factory returned null");
    if (instance != NULL)
        CHECK(HasTag(&h->allocator, instance, "QoBonkel", 187), "the instance was not allocated with tag QoBonkel:187");
    return instance;
}

/* Also used on an instance that was never initialised and on one whose Init failed. The host
   releases no instance by other means, so Term has to give the instance's own block back to the
   allocator or the leak check in main fails. */
static void TermInstance(Host* h, void* instance)
{
    const int32_t r = ((InstTermFn)Slot(instance, kInstTerm))(instance, &h->allocator);
    CHECK(r == kSuccess, "instance slot %d (Term) returned %d", kInstTerm, r);
}

static int32_t InitInstance(Host* h, void* instance, SourceContext* c, void* params, AudioFormat* format)
{
    return ((InstInitFn)Slot(instance, kInstInit))(instance, &h->allocator, c, params, format);
}

static float Duration(void* instance)
{
    return ((InstFloatFn)Slot(instance, kInstGetDuration))(instance);
}

/* A voice of loop count 2 on one file: plays to its end. */
static void OneFileVoice(Host* h, void* params, const uint8_t* file, uint32_t fileSize, float* samples)
{
    SourceContext c;
    /* The loop count of 2 has to agree with the halving of the duration and with the expected
       frame total below. */
    InitContext(&c, h, 2, 7);
    c.files[0] = file;
    c.fileSizes[0] = fileSize;
    c.fileCount = 1;

    void* instance = NewInstance(h);
    if (instance == NULL)
    {
        free(c.scratch);
        return;
    }
    CheckConstantSlots(instance);
    AudioFormat format = {0, 1};
    const int32_t r = InitInstance(h, instance, &c, params, &format);
    CHECK(r == kSuccess, "instance slot %d (Init) returned %d, expected %d", kInstInit, r, kSuccess);
    CHECK(format.sampleRate == kOutputRate && format.channels == 1,
          "Init left the format at rate %u, channels %u; expected %d, 1", format.sampleRate, format.channels,
          kOutputRate);
    /* Any number of fetches from one upwards is accepted, because the plug-in may look at a file
       more than once. */
    CHECK(c.requests[0] >= 1, "Init never fetched media 0");
    CHECK(c.messages == 0, "Init posted \"%s\"", c.lastMessage);
    if (r == kSuccess)
    {
        /* Loop count 2: two iterations of L frames each. */
        const float duration = Duration(instance);
        /* The duration covers both hits, so 0.2 s gives 0.2 * 48000 / 2 = 4800 frames each.
           Rounding removes the float error of the seconds, and each hit must be a multiple of 4
           frames. */
        const uint64_t iteration = (uint64_t)lroundf(duration * (float)kOutputRate / 2.0f);
        CHECK(duration > 0.0f && iteration % 4 == 0, "GetDuration gave %g s for two hits", (double)duration);
        CheckConstantSlots(instance);

        RenderStats s;
        memset(&s, 0, sizeof s);
        /* The limit of 10000 buffers ends the test when a voice never reports its end; the frame
           count below then fails. */
        while (s.lastState != kNoMoreData && s.buffers < 10000 && s.overruns == 0)
            ExecuteOnce(instance, &c, samples, &s);
        CheckRender("one file, two hits", &s);
        /* The first hit fills whole buffers up to its boundary; the second
           ends where its iteration does. */
        const uint64_t first = (iteration + kBufferFrames - 1) / kBufferFrames * kBufferFrames;
        /* With an iteration of 4800 frames, the first hit is rounded up to 10 buffers or 5120
           frames and the second adds 4800, so 9920 are expected. */
        CHECK(s.frames == first + iteration, "two hits gave %llu frames, expected %llu (iteration %llu)",
              (unsigned long long)s.frames, (unsigned long long)(first + iteration),
              (unsigned long long)iteration);

        /* Ended: no frames, last state again. */
        RenderStats after;
        /* A fresh record, so this extra call cannot inherit the end state or the frame count of
           the finished run. */
        memset(&after, 0, sizeof after);
        ExecuteOnce(instance, &c, samples, &after);
        CHECK(after.frames == 0 && after.lastState == kNoMoreData && after.guardHits == 0,
              "after the end Execute gave %llu frames, state %u", (unsigned long long)after.frames,
              after.lastState);
    }
    CHECK(c.badRequests == 0, "the plug-in asked for %d media outside the sound", c.badRequests);
    TermInstance(h, instance);
    free(c.scratch);
}

/* An endless voice on two files: Reset, StopLooping, GetDuration, end. */
static void TwoFileVoice(Host* h, void* params, const uint8_t* const files[2], const uint32_t sizes[2],
                         float* samples)
{
    SourceContext c;
    /* A loop count of 0 makes the voice endless. Its GetDuration then answers 0 until StopLooping
       has been called. */
    InitContext(&c, h, 0, 9);
    for (int i = 0; i < 2; ++i)
    {
        c.files[i] = files[i];
        c.fileSizes[i] = sizes[i];
    }
    c.fileCount = 2;

    void* instance = NewInstance(h);
    if (instance == NULL)
    {
        free(c.scratch);
        return;
    }
    AudioFormat format = {0, 1};
    const int32_t r = InitInstance(h, instance, &c, params, &format);
    CHECK(r == kSuccess, "two files: Init returned %d", r);
    CHECK(c.requests[0] >= 1 && c.requests[1] >= 1, "two files: Init fetched media 0 %d and media 1 %d times",
          c.requests[0], c.requests[1]);
    if (r == kSuccess)
    {
        CHECK(Duration(instance) == 0.0f, "an endless voice reports %g s", (double)Duration(instance));
        RenderStats s;
        memset(&s, 0, sizeof s);
        /* A fixed number of buffers, since this voice would never report an end. All 40 must be
           full, 20480 frames together, across the boundaries between hits as well. */
        for (int i = 0; i < 40; ++i)
            ExecuteOnce(instance, &c, samples, &s);
        CHECK(s.lastState == kDataReady && s.frames == 40u * kBufferFrames,
              "an endless voice gave %llu frames in 40 buffers, last state %u", (unsigned long long)s.frames,
              s.lastState);
        CheckRender("two files, endless", &s);

        const int32_t reset = ((InstNoArgFn)Slot(instance, kInstReset))(instance);
        CHECK(reset == kSuccess, "instance slot %d (Reset) returned %d", kInstReset, reset);
        RenderStats afterReset;
        memset(&afterReset, 0, sizeof afterReset);
        /* Exactly 4 buffers, or 2048 frames. The tail check below adds the same number, so the two
           have to change together, and a hit must be longer than this for the sum to hold. */
        for (int i = 0; i < 4; ++i)
            ExecuteOnce(instance, &c, samples, &afterReset);
        CheckRender("two files, after Reset", &afterReset);

        const int32_t stop = ((InstNoArgFn)Slot(instance, kInstStopLooping))(instance);
        CHECK(stop == kSuccess, "instance slot %d (StopLooping) returned %d", kInstStopLooping, stop);
        const float left = Duration(instance);
        /* One hit is left, so nothing is halved here. The length is asked for at this point
           because weight variation is on again in this test and hits may differ in length. */
        const uint64_t iteration = (uint64_t)lroundf(left * (float)kOutputRate);
        CHECK(left > 0.0f, "after StopLooping GetDuration gave %g s", (double)left);
        RenderStats tail;
        memset(&tail, 0, sizeof tail);
        while (tail.lastState != kNoMoreData && tail.buffers < 10000 && tail.overruns == 0)
            ExecuteOnce(instance, &c, samples, &tail);
        /* The current hit, 4 buffers in, becomes the last. */
        CHECK(tail.lastState == kNoMoreData && tail.frames + 4u * kBufferFrames == iteration,
              "after StopLooping the voice gave %llu more frames; its hit is %llu long and 2048 were played",
              (unsigned long long)tail.frames, (unsigned long long)iteration);
    }
    CHECK(c.badRequests == 0, "the plug-in asked for %d media outside the sound", c.badRequests);
    CHECK(c.messages == 0, "two files: the plug-in posted \"%s\"", c.lastMessage);
    TermInstance(h, instance);
    free(c.scratch);
}

/* A sound without files: Init fails with its message; only Term follows. */
static void NoFileVoice(Host* h, void* params)
{
    /* No file is entered in the context, and main has set the parameter object's file count to 0
       to match. */
    SourceContext c;
    InitContext(&c, h, 1, 11);
    void* instance = NewInstance(h);
    if (instance == NULL)
    {
        free(c.scratch);
        return;
    }
    AudioFormat format = {0, 1};
    const int32_t r = InitInstance(h, instance, &c, params, &format);
    CHECK(r == kFail, "no files: Init returned %d, expected %d", r, kFail);
    /* Demands exactly one message with this very text at level 2, so rewording it in the plug-in
       breaks the check. */
    CHECK(c.messages == 1 && strcmp(c.lastMessage, "No input files for Bonk") == 0 && c.lastLevel == 2,
          "no files: %d messages, last \"%s\" at level %d", c.messages, c.lastMessage, c.lastLevel);
    CHECK(format.sampleRate == 0, "no files: the format's rate became %u", format.sampleRate);
    TermInstance(h, instance);
    free(c.scratch);
}

/* Runs in order of growing trust in the tables: node fields, registration, factories, slot probes,
   parameters, three voices, teardown and finally the allocator's books. Steps whose failure would
   make later calls crash return at once; other failures are only counted. The exit status is 2 for
   wrong usage and 1 for any failure. */
int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s path/to/libQoBonkel.so\n", argv[0]);
        return 2;
    }
    /* Static storage starts zeroed, which the null node, the counters and the empty block list
       rely on. It also keeps the 256 block records off the stack. */
    static Host h;
    h.path = argv[1];
    h.allocator.slots = kAllocatorSlots;
    h.global.slots = kGlobalSlots;
    h.global.random = 2024u;

    /* RTLD_NOW resolves all symbols during loading, so a missing one fails here with a message and
       not in the middle of a voice. RTLD_LOCAL keeps the library's symbols out of later lookups;
       dlsym with the handle still finds them. */
    h.library = dlopen(h.path, RTLD_NOW | RTLD_LOCAL);
    if (h.library == NULL)
    {
        fprintf(stderr, "FAIL cannot load %s: %s\n", h.path, dlerror());
        return 1;
    }
    /* The symbol names a pointer variable, so its address is a pointer to a pointer. Both levels
       are tested: the symbol may be absent, or the list may be empty. */
    Node** head = (Node**)dlsym(h.library, "g_pQOPluginList");
    h.head = head;
    if (head == NULL || *head == NULL)
    {
        fprintf(stderr, "FAIL no registration list in %s\n", h.path);
        return 1;
    }
    for (Node* n = *head; n != NULL; n = n->next)
        if (n->typeCode == kTypeCode && n->companyId == kCompanyId && n->pluginId == kPluginId)
            h.node = n;
    if (h.node == NULL)
    {
        fprintf(stderr, "FAIL no node with codes %d, %d, %d in the list\n", kTypeCode, kCompanyId, kPluginId);
        return 1;
    }
    Node* node = h.node;
    CHECK(node == *head && node->next == NULL, "this host's list holds only the library's node");
    CHECK(node->pad[0] == 0 && node->pad[1] == 0 && node->pad[2] == 0, "node padding bytes are not 0");
    CHECK(node->reserved0 == NULL && node->reserved1 == NULL, "node pointers at the reserved places are not null");
    for (int i = 0; i < 6; ++i)
        CHECK(node->reserved2[i] == 0, "node reserved word %d is %u", i, node->reserved2[i]);
    CHECK(node->createInstance != NULL && node->createParams != NULL && node->registrationCallback != NULL,
          "node lacks a factory or its registration callback");
    /* Stops before the first call through the node, because any of the pointers checked above may
       be null. */
    if (g_failures != 0)
        return 1;

    /* Registration: only reason 1 registers the process-wide teardown. */
    node->registrationCallback(&h.global, 0);
    /* Must come before the call with reason 1, as the counter is not reset between the two. */
    CHECK(h.global.registrations == 0, "registration reason 0 registered a callback");
    node->registrationCallback(&h.global, kRegistrationReason);
    CHECK(h.global.registrations == 1, "registration reason 1 made %d registrations", h.global.registrations);
    CHECK(h.global.regType == kTypeCode && h.global.regCompany == kCompanyId && h.global.regPlugin == kPluginId &&
              h.global.regLocation == kTeardownLocation && h.global.regCookie == NULL && h.global.callback != NULL,
          "the process callback was registered with codes %u, %u, %u at location %u", h.global.regType,
          h.global.regCompany, h.global.regPlugin, h.global.regLocation);

    /* Factories, then the table probes before any call that could harm. */
    void* params = node->createParams(&h.allocator);
    CHECK(params != NULL, "the parameter factory returned null");
    CHECK(params == NULL || HasTag(&h.allocator, params, "QoBonkelParams", 92),
          "the parameter object was not allocated with tag QoBonkelParams:92");
    void* probe = NewInstance(&h);
    /* Both objects are needed from here on, so a null from either factory ends the run after its
       check has been printed. */
    if (params == NULL || probe == NULL)
        return 1;
    CheckSlotsInLibrary(&h, probe, kInstSlots, "instance");
    CheckSlotsInLibrary(&h, params, kParSlots, "parameter object");
    if (!ProbeTables(probe, params))
    {
        fprintf(stderr, "FAIL the slot tables do not answer as the interface says; stopping before a call "
                        "through them can harm this host\n");
        return 1;
    }
    CheckConstantSlots(probe);
    /* The probe instance ends without ever being initialised, which shows that Term works on a
       voice that has only been constructed. */
    TermInstance(&h, probe);

    /* The parameter object: block, ids, clone. */
    uint8_t block[kBlockBytes];
    const BlockValues values = {
        .weight = 1.0f,
        .force = 1.0f,
        .loopInterval = 0.05f,
        .strikePoint = 0.3f,
        .coarseness = 0.2f,
        .fileCount = 1,
        .exciterMaskLow = 0xFFFFFFFFu,
        .exciterMaskHigh = 0x7FFFFFFFu,
        .resonatorMaskLow = 0xFFFFFFFFu,
        .resonatorMaskHigh = 0x7FFFFFFFu,
        .outputLevel = -6.0f,
        .weightRandom = 0.1f,
        .forceRandom = 0.1f,
        .strikePointRandom = 0.1f,
        .coarsenessRandom = 0.1f,
    };
    /* The block goes to Init as raw little-endian bytes together with its length, the same form
       SetFromBlock gets later. */
    MakeBlock(block, &values);
    int32_t r = ((ParInitFn)Slot(params, kParInit))(params, &h.allocator, block, kBlockBytes);
    CHECK(r == kSuccess, "parameter slot %d (Init) returned %d", kParInit, r);

    /* Table of single updates, with the value bytes written out in little-endian order. Floats
       take 4 bytes and the mode and index values 2; the last two ids are outside the known range
       and must be refused with 31. */
    const struct
    {
        int16_t id;
        uint32_t size;
        uint8_t bytes[8];
        int32_t expected;
    } updates[] = {
        {0, 4, {0x00, 0x00, 0x80, 0x3F}, kSuccess},      /* Weight 1.0 */
        {9, 4, {0x00, 0x00, 0x40, 0xC0}, kSuccess},      /* OutputLevel -3 dB */
        {10, 2, {0x01, 0x00}, kSuccess},                 /* ExciterSelectMode random */
        {13, 2, {0x00, 0x00}, kSuccess},                 /* ResonatorFixedIndex 0 */
        {0x7FFF, 0, {0}, kSuccess},                      /* accepted, ignored */
        {-1, 4, {0}, kUnknownParamId},
        {100, 4, {0}, kUnknownParamId},
    };
    for (size_t i = 0; i < sizeof updates / sizeof updates[0]; ++i)
    {
        r = SetParam(params, updates[i].id, updates[i].bytes, updates[i].size);
        CHECK(r == updates[i].expected, "SetParameter id %d returned %d, expected %d", updates[i].id, r,
              updates[i].expected);
    }

    void* clone = ((ParCloneFn)Slot(params, kParClone))(params, &h.allocator);
    CHECK(clone != NULL, "parameter slot %d (Clone) returned null", kParClone);
    CHECK(clone == NULL || HasTag(&h.allocator, clone, "QoBonkelParams", 112),
          "the clone was not allocated with tag QoBonkelParams:112");
    /* The clone answers through its own table and is ended by its own Term with the same
       allocator. This happens while the original is still in use, so ending one must not disturb
       the other. */
    if (clone != NULL)
    {
        CHECK(SetParam(clone, 17, &values.weight, 4) == kUnknownParamId, "the clone's slot table differs");
        r = ((ParTermFn)Slot(clone, kParTerm))(clone, &h.allocator);
        CHECK(r == kSuccess, "parameter slot %d (Term) on the clone returned %d", kParTerm, r);
    }

    /* Loads the block again after the single updates, some of which touched values it also
       carries, such as the output level. Its file count of 1 fits the one-file voice that follows. */
    r = ((ParSetFromBlockFn)Slot(params, kParSetFromBlock))(params, block, kBlockBytes);
    CHECK(r == kSuccess, "parameter slot %d (SetFromBlock) returned %d", kParSetFromBlock, r);

    /* Two analysis files of the same layout, different tunings. */
    static uint8_t fileA[8192], fileB[8192];
    const FileTuning tuningA = {{440.0f, 1210.0f}, 900.0f, 4800};
    const FileTuning tuningB = {{620.0f, 1730.0f}, 1500.0f, 3600};
    const uint32_t sizeA = MakeFile(fileA, sizeof fileA, &tuningA);
    const uint32_t sizeB = MakeFile(fileB, sizeof fileB, &tuningB);
    /* Holds 512 frames and 16 guard floats, shared by the voices in turn; ExecuteOnce refills it
       each time. */
    static float samples[kBufferFrames + kGuardFloats] __attribute__((aligned(16)));

    /* Without weight variation every hit of this voice is equally long. */
    const float noRange = 0.0f;
    CHECK(SetParam(params, 1, &noRange, sizeof noRange) == kSuccess, "SetParameter WeightRandom failed");
    OneFileVoice(&h, params, fileA, sizeA, samples);
    /* Restores the variation of 0.1 from the block for the voices that follow. */
    CHECK(SetParam(params, 1, &values.weightRandom, 4) == kSuccess, "SetParameter WeightRandom failed");

    const int32_t two = 2;
    /* The file count parameter must agree with the number of files in the voice's context, or the
       plug-in would ask for the wrong media. */
    CHECK(SetParam(params, 14, &two, sizeof two) == kSuccess, "SetParameter FileCount 2 failed");
    const uint8_t* files[2] = {fileA, fileB};
    const uint32_t sizes[2] = {sizeA, sizeB};
    TwoFileVoice(&h, params, files, sizes, samples);

    const int32_t none = 0;
    CHECK(SetParam(params, 14, &none, sizeof none) == kSuccess, "SetParameter FileCount 0 failed");
    NoFileVoice(&h, params);

    /* The parameter object ends only after the last voice, since each voice was given a pointer to
       it at Init. */
    r = ((ParTermFn)Slot(params, kParTerm))(params, &h.allocator);
    CHECK(r == kSuccess, "parameter slot %d (Term) returned %d", kParTerm, r);

    /* The host ends the process-wide state at the registered location. */
    if (h.global.callback != NULL)
        h.global.callback(&h.global, kTeardownLocation, h.global.regCookie);

    /* Comes after the teardown callback, because process-wide state may hold blocks until then.
       The message names the record in place 0, which need not be the oldest block, as Free moves
       records around. */
    CHECK(h.allocator.liveCount == 0, "%d blocks were never returned (first: %s:%d, %u bytes)",
          h.allocator.liveCount, h.allocator.liveCount ? h.allocator.live[0].source : "",
          h.allocator.liveCount ? h.allocator.live[0].line : 0, h.allocator.liveCount ? h.allocator.live[0].size : 0);
    CHECK(h.allocator.badFrees == 0, "%d frees or reallocations of blocks this allocator never gave",
          h.allocator.badFrees);
    printf("allocator: %d requests, %d blocks live at the end\n", h.allocator.requests, h.allocator.liveCount);

    if (g_failures != 0)
    {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
