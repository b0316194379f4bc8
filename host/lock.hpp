// Scoped holding of the pthread mutexes that live inside the host record
// (the record is plain C, so its locks are pthread_mutex_t, not std::mutex).
#pragma once

#include <pthread.h>

namespace tw {

class MutexHold {
  public:
    explicit MutexHold(pthread_mutex_t &m) noexcept : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexHold() { pthread_mutex_unlock(&m_); }
    MutexHold(const MutexHold &) = delete;
    MutexHold &operator=(const MutexHold &) = delete;

  private:
    pthread_mutex_t &m_;
};

} // namespace tw
