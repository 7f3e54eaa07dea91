// The title's SPU landmarks: LS addresses and image ids that the driver's
// branch resolution, the taskset service and the fault reports know about.
// One record, so that tests can move them.
#pragma once

#include <cstdint>

struct spu_title_profile {
    uint32_t kernel_exit_pc;     // SPURS kernel exit entry (policy modules)
    uint32_t kernel_poll_pc;     // SPURS kernel poll entry
    uint32_t taskset_call_pc;    // taskset system-call entry
    uint32_t taskset_mark_ls;    // LS word that holds taskset_call_pc in a taskset context
    uint32_t taskset_ea_ls;      // taskset address of the running task
    uint32_t task_id_ls;         // its task id
    uint32_t task_tag_ls;        // tag word of the task image
    uint32_t wait_object_ls;     // object a signal wait names
    uint32_t policy_entry_pc;    // policy-module entry
    uint32_t task_code_pc;       // task code starts here
    uint32_t unlifted_pc;        // code from here on may be loaded at run time
    uint32_t job_return_pc;      // return address into the job manager
    int32_t jm_image;            // the job-manager image
    int32_t pm_code_image;       // image that serves policy-module code
    uint32_t jm_code_base_ls;    // LS word holding a job module's code base
    uint32_t jm_code_lo;         // job module code range [lo, hi)
    uint32_t jm_code_hi;
    uint32_t jm_kernel_lo;       // link addresses of staged jobs that return to the kernel
    uint32_t jm_kernel_hi;
    uint32_t jm_entry_lo;        // job entry range of the job manager [lo, hi)
    uint32_t jm_entry_hi;
    uint32_t jm_words_ls[2];     // words of the job-residence line
    uint32_t jm_bytes_ls;        // bytes of the job-residence and job-entry lines
    uint32_t jm_buffers_ls;      // buffer-set array
    uint32_t jm_entry_ls;        // 8 bytes of the job-entry line
    uint32_t jm_drain_pc;        // ring-full spin of the job manager
    uint32_t irq_state_ls;       // 16 bytes shown when an interrupt is taken
    uint32_t fault_word_ls;      // word shown by the fault report
    uint32_t fault_bytes_ls;     // 16 bytes shown by the fault report
    int32_t inbox_poll_image;    // image whose empty-inbox polls sleep up to 2 ms
    uint32_t inbox_poll_pc[2];   // the PCs of those polls
};

extern spu_title_profile g_spu_profile;
