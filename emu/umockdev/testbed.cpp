// The umockdev transport: the testbed that holds the devices (usbfs_device.h) and a waker thread
// that makes delayed completions reapable on time.
//
// Threads: umockdev calls the devices' handlers on its own worker thread; the waker thread only
// lets time pass for them. One mutex (Shared::mutex) guards all device state.
#include "testbed.h"

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <umockdev.h>

#include "usbfs_device.h"

namespace emu {

struct Testbed::Impl {
    explicit Impl(std::size_t max_log_bytes) : shared(max_log_bytes) {}

    Shared shared;
    std::vector<std::unique_ptr<UsbfsDevice>> devices;
    std::thread waker;
    std::string root;

    void waker_loop()
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (!shared.stopping) {
            const Clock::time_point now = Clock::now();
            std::optional<Clock::time_point> next;
            for (auto& device : devices) {
                device->tick(now);
                if (auto t = device->next_due(now); t && (!next || *t < *next)) {
                    next = t;
                }
            }
            if (next) {
                shared.wake.wait_until(lock, *next);
            } else {
                shared.wake.wait(lock);
            }
        }
    }
};

Testbed::Testbed(std::size_t max_log_bytes) : impl_(std::make_unique<Impl>(max_log_bytes))
{
    impl_->shared.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->shared.testbed);
    impl_->root = root;
    g_free(root);
    impl_->waker = std::thread([this] { impl_->waker_loop(); });
}

Testbed::~Testbed()
{
    {
        std::lock_guard<std::mutex> lock(impl_->shared.mutex);
        impl_->shared.stopping = true;
    }
    impl_->shared.wake.notify_all();
    impl_->waker.join();

    // Signal handlers go on umockdev's worker thread, where they are called.
    GMainContext* worker = impl_->shared.worker;
    if (worker != nullptr) {
        std::promise<void> done;
        struct Job {
            Impl* impl;
            std::promise<void>* done;
        } job{impl_.get(), &done};
        g_main_context_invoke(
            worker,
            [](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                for (auto& device : j->impl->devices) {
                    device->disconnect();
                }
                j->done->set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        // Until it has run, however long a loaded machine takes: the job reads this frame and
        // the devices, which must not be gone when it does.
        done.get_future().wait();
        g_main_context_unref(worker);
    } else {
        for (auto& device : impl_->devices) {
            device->disconnect();
        }
    }
    g_object_unref(impl_->shared.testbed);
    impl_->devices.clear();
}

void Testbed::add(const Module& module)
{
    const int index = static_cast<int>(impl_->devices.size());
    auto device = std::make_unique<UsbfsDevice>(impl_->shared, index, module, 1, index + 2);
    device->attach();
    std::lock_guard<std::mutex> lock(impl_->shared.mutex);
    impl_->devices.push_back(std::move(device));
}

std::vector<Event> Testbed::events() const
{
    return impl_->shared.log.events();
}

Clock::time_point Testbed::origin() const
{
    return impl_->shared.log.origin();
}

std::chrono::system_clock::time_point Testbed::wall_origin() const
{
    return impl_->shared.log.wall_origin();
}

const EventLog& Testbed::log() const
{
    return impl_->shared.log;
}

std::string Testbed::log_text() const
{
    return impl_->shared.log.text();
}

std::string Testbed::root_dir() const
{
    return impl_->root;
}

}  // namespace emu
