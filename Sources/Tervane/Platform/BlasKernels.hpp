#pragma once

// Which of OpenBLAS's kernel families a CPU can run. OpenBLAS picks its kernels by CPU model
// when it loads, and a model it does not know (a newer Xeon, or one a virtual machine names
// plainly "Intel Xeon Processor") gets its generic SSE3 kernels, "Prescott": about five times
// slower on a product that fits in cache. OPENBLAS_CORETYPE names the family instead; the
// choice here goes by the features the CPU reports, which every family is defined by.

namespace Tervane {

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512bw = false;
    bool avx512vl = false;
};

/// The best OpenBLAS kernel family these features run, or nullptr when none beats the one
/// OpenBLAS would choose for itself. (Newer families than SkylakeX add bfloat16 products, which
/// libtorch does not take from the BLAS; their float32 kernels are SkylakeX's.)
constexpr const char* openBlasCoreType(const CpuFeatures& cpu) noexcept {
    if (cpu.avx512f && cpu.avx512dq && cpu.avx512bw && cpu.avx512vl) {
        return "SkylakeX";
    }
    if (cpu.avx2 && cpu.fma) {
        return "Haswell";
    }
    return nullptr;
}

/// This CPU's features, as the operating system lets programs use them. Safe before the C
/// library has started.
inline CpuFeatures currentCpuFeatures() noexcept {
    __builtin_cpu_init();
    CpuFeatures cpu;
    cpu.avx2 = __builtin_cpu_supports("avx2") != 0;
    cpu.fma = __builtin_cpu_supports("fma") != 0;
    cpu.avx512f = __builtin_cpu_supports("avx512f") != 0;
    cpu.avx512dq = __builtin_cpu_supports("avx512dq") != 0;
    cpu.avx512bw = __builtin_cpu_supports("avx512bw") != 0;
    cpu.avx512vl = __builtin_cpu_supports("avx512vl") != 0;
    return cpu;
}

}  // namespace Tervane
