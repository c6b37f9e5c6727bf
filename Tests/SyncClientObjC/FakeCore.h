#pragma once

// What the object tests share: a sync client whose opens wait for the test, a client class over
// it, and the record of a completion's answer.

#import "OrvaloSyncClient.h"
#import "Retained.h"

#include "Common/Json.h"
#include "Sync/ITSClient.h"

#include <memory>
#include <string>
#include <vector>

namespace objecttest {

std::shared_ptr<lumo::ITSJsonObject> json(const std::string& text);

/// The opens of one kind of object: each waits for the test; the observers are kept weakly, as
/// the core keeps them.
template <typename Result, typename Observer>
struct Opens
{
    std::vector<std::weak_ptr<Observer>> observers;
    std::vector<std::shared_ptr<lumo::promise<Result>>> promises;

    lumo::future<Result> open(std::weak_ptr<Observer> observer)
    {
        observers.push_back(std::move(observer));
        promises.push_back(std::make_shared<lumo::promise<Result>>());
        return promises.back()->get_future();
    }
    /// Settles the n-th open as the core does: the future first, then `onOpened`.
    void answer(size_t n, const Result& result)
    {
        promises.at(n)->set_value(result);
        if (result.value)
            if (auto observer = observers.at(n).lock())
                observer->onOpened(result.value);
    }
    /// The bridge of the last open, or nothing once it is gone.
    std::shared_ptr<Observer> lastObserver() const { return observers.empty() ? nullptr : observers.back().lock(); }
};

struct FakeSyncClient : lumo::ITSClient
{
    lumo::future<DocumentResult> openDocument(std::weak_ptr<lumo::ITSDocumentObserver> observer,
                                              const lumo::ITSOpenOptions& options) override;
    lumo::future<ListResult> openList(std::weak_ptr<lumo::ITSListObserver> observer,
                                      const lumo::ITSOpenOptions& options) override;
    lumo::future<MapResult> openMap(std::weak_ptr<lumo::ITSMapObserver> observer,
                                    const lumo::ITSOpenOptions& options) override;
    lumo::future<StreamResult> openStream(std::weak_ptr<lumo::ITSStreamObserver> observer,
                                          const lumo::ITSOpenOptions& options) override;
    void shutdown(int) override {}

    Opens<DocumentResult, lumo::ITSDocumentObserver> documents;
    Opens<ListResult, lumo::ITSListObserver> lists;
    Opens<MapResult, lumo::ITSMapObserver> maps;
    Opens<StreamResult, lumo::ITSStreamObserver> streams;
    /// The SID or unique name of every open, in order.
    std::vector<std::string> names;
};

/// The sync client of every `FakeCoreClient`.
extern std::shared_ptr<FakeSyncClient> fakeSyncClient;

/// What a completion heard.
struct Heard
{
    int calls = 0;
    long code = 0;
    std::string message;
    lumo::platform::Retained<id> value;

    void take(ZELResult* result, id given);
};

}  // namespace objecttest

/// A client whose sync client is `objecttest::fakeSyncClient`.
@interface FakeCoreClient : OrvaloSyncClient
/// A client without components of its own.
- (instancetype)initOverFakeCore;
@end
