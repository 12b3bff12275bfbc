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

    // umockdev's worker thread calls the devices' handlers and holds the ioctl data and the
    // clients their URBs refer to. It is not joined when the testbed goes (its loop is only told
    // to quit), and on a loaded machine it may still be finishing a client's end or a reply
    // then: so the devices are disconnected and destroyed on it, between two of its own jobs,
    // and never beside it. The wait is for as long as it takes: the job reads this frame.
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
                j->impl->devices.clear();
                j->done->set_value();
                return G_SOURCE_REMOVE;
            },
            &job);
        done.get_future().wait();
        g_main_context_unref(worker);
    } else {
        for (auto& device : impl_->devices) {
            device->disconnect();
        }
        impl_->devices.clear();
    }
    g_object_unref(impl_->shared.testbed);
}

int Testbed::add(const Module& module, int port)
{
    int index = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->shared.mutex);
        index = static_cast<int>(impl_->devices.size());
    }
    auto device = std::make_unique<UsbfsDevice>(impl_->shared, index, module, 1, index + 2, port);
    device->attach();
    std::lock_guard<std::mutex> lock(impl_->shared.mutex);
    impl_->devices.push_back(std::move(device));
    return index;
}

void Testbed::unplug(int index)
{
    UsbfsDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->shared.mutex);
        device = impl_->devices.at(static_cast<std::size_t>(index)).get();
        device->unplug(Clock::now());
    }
    impl_->shared.wake.notify_all();
    device->leave();
}

bool Testbed::opened_and_closed(int index) const
{
    return ask_worker(index, &UsbfsDevice::opened_and_closed);
}

bool Testbed::held_open(int index) const
{
    return ask_worker(index, &UsbfsDevice::held_open);
}

bool Testbed::ask_worker(int index, bool (UsbfsDevice::*question)() const) const
{
    GMainContext* worker = nullptr;
    UsbfsDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(impl_->shared.mutex);
        device = impl_->devices.at(static_cast<std::size_t>(index)).get();
        worker = impl_->shared.worker;
    }
    if (worker == nullptr) {
        return false;  // no ioctl yet: nothing has opened any module
    }
    // The connections end on umockdev's worker thread: asked there. The question outlives a
    // worker that does not answer in time (the testbed ending).
    struct Question {
        const UsbfsDevice* device;
        bool (UsbfsDevice::*ask)() const;
        std::promise<bool> answer;
    };
    auto* asked = new Question{device, question, {}};
    std::future<bool> answer = asked->answer.get_future();
    g_main_context_invoke_full(
        worker, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* q = static_cast<Question*>(p);
            q->answer.set_value((q->device->*(q->ask))());
            return G_SOURCE_REMOVE;
        },
        asked, [](gpointer p) { delete static_cast<Question*>(p); });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        return false;
    }
    return answer.get();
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
