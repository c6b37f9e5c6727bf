// Document and stream wrappers, their observer bridges and the client's open methods, over core
// objects that the tests settle by hand.

#import "ClientTestSupport.h"
#import "Dispatch.h"
#import "FakeCore.h"
#import "ObjCTestHelpers.h"
#import "ZELDocument.h"
#import "ZELError.h"
#import "ZELEventContext.h"
#import "ZELObservers.h"
#import "ZELOpenOptions.h"
#import "ZELStream.h"
#import "ZELStreamMessage.h"

#include "Common/Json.h"
#include "Support/LogCapture.h"
#include "Sync/ITSClient.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using lumo::standin::drainMainQueue;
using objecttest::fakeSyncClient;
using objecttest::FakeSyncClient;
using objecttest::Heard;
using objecttest::json;

namespace {

using DataResult = lumo::ITSDocument::DataResult;
using VoidResult = lumo::TSOperationResult<void>;
using SidResult = lumo::TSOperationResult<std::string>;

/// A document whose operations wait for the test to settle them.
struct FakeDocument : lumo::ITSDocument
{
    std::string getSid() override { return "ET1"; }
    std::string getUniqueName() override { return ""; }
    std::string getPurpose() override { return ""; }
    std::int64_t getExpirationDate() override { return 1700000000; }
    std::shared_ptr<lumo::ITSJsonObject> getData() override { return json(R"({"now":1})"); }
    lumo::future<VoidResult> setTtl(int ttl) override
    {
        ttls.push_back(ttl);
        return voidFuture();
    }
    lumo::future<DataResult> setData(std::shared_ptr<lumo::ITSJsonObject> data,
                                     std::shared_ptr<lumo::TSDocumentMetadata> metadata) override
    {
        sent = data;
        sentMetadata = metadata;
        return dataPromise->get_future();
    }
    lumo::future<DataResult> mutateData(std::shared_ptr<lumo::ITSMutator>, std::shared_ptr<lumo::TSDocumentMetadata>) override
    {
        return dataPromise->get_future();
    }
    lumo::future<VoidResult> removeDocument() override { return voidFuture(); }
    void subscribe() override {}
    void unsubscribe() override {}

    lumo::future<VoidResult> voidFuture()
    {
        voidPromises.push_back(std::make_shared<lumo::promise<VoidResult>>());
        return voidPromises.back()->get_future();
    }

    std::shared_ptr<lumo::promise<DataResult>> dataPromise = std::make_shared<lumo::promise<DataResult>>();
    std::vector<std::shared_ptr<lumo::promise<VoidResult>>> voidPromises;
    std::vector<int> ttls;
    std::shared_ptr<lumo::ITSJsonObject> sent;
    std::shared_ptr<lumo::TSDocumentMetadata> sentMetadata;
};

struct FakeStream : lumo::ITSStream
{
    std::string getSid() const override { return "TO1"; }
    std::string getUniqueName() const override { return "chat"; }
    std::int64_t getExpirationDate() const override { return 0; }
    lumo::future<SidResult> publishMessage(std::shared_ptr<lumo::ITSJsonObject>) override
    {
        return sidPromise->get_future();
    }
    lumo::future<VoidResult> setTtl(int) override { return voidPromise->get_future(); }
    lumo::future<VoidResult> removeStream() override { return voidPromise->get_future(); }
    void subscribe() override {}
    void unsubscribe() override {}

    std::shared_ptr<lumo::promise<SidResult>> sidPromise = std::make_shared<lumo::promise<SidResult>>();
    std::shared_ptr<lumo::promise<VoidResult>> voidPromise = std::make_shared<lumo::promise<VoidResult>>();
};

}  // namespace

/// Records every message it hears as a line of text, in order.
struct Record
{
    std::vector<std::string> heard;
    std::vector<id> objects;  // the wrappers and contexts it was given, not retained
};

@interface RecordingObjectDelegate : NSObject <ZELDocumentDelegate, ZELStreamDelegate>
{
@public
    Record* record;
}
@end

@implementation RecordingObjectDelegate
- (instancetype)init
{
    if ((self = [super init]))
        record = new Record;
    return self;
}
- (void)dealloc
{
    delete record;
    [super dealloc];
}
- (BOOL)respondsToSelector:(SEL)selector
{
    BOOL answer = [super respondsToSelector:selector];
    objctest::pauseWhereAsked();
    return answer;
}
- (void)onDocumentOpened:(ZELDocument*)document
{
    record->heard.push_back("opened " + std::string([[document sid] UTF8String]));
    record->objects.push_back(document);
}
- (void)onDocumentRemoved:(ZELDocument*)document eventContext:(ZELEventContext*)eventContext
{
    record->heard.push_back(std::string("removed ") + ([eventContext isLocal] ? "local" : "remote"));
    record->objects.push_back(document);
}
- (void)onDocument:(ZELDocument*)document updated:(NSDictionary*)data eventContext:(ZELEventContext*)eventContext
{
    record->heard.push_back("updated " + std::to_string([[data objectForKey:@"v"] intValue]));
    record->objects.push_back(document);
}
- (void)onDocument:(ZELDocument*)document errorOccurred:(ZELError*)error
{
    record->heard.push_back("error " + std::to_string([error code]));
    record->objects.push_back(document);
}
- (void)onStreamOpened:(ZELStream*)stream
{
    record->heard.push_back("stream opened");
    record->objects.push_back(stream);
}
- (void)onStream:(ZELStream*)stream removedWithEventContext:(ZELEventContext*)eventContext
{
    record->heard.push_back("removedWithEventContext");
    record->objects.push_back(eventContext);
}
- (void)onStreamRemoved:(ZELStream*)stream eventContext:(ZELEventContext*)eventContext
{
    record->heard.push_back("streamRemoved");
    record->objects.push_back(eventContext);
}
- (void)onStream:(ZELStream*)stream messagePublished:(ZELStreamMessage*)message eventContext:(ZELEventContext*)eventContext
{
    record->heard.push_back("message " + std::string([[message sid] UTF8String]));
}
- (void)onStream:(ZELStream*)stream errorOccurred:(ZELError*)error
{
    record->heard.push_back("stream error " + std::to_string([error code]));
}
@end

/// Implements none of the messages.
@interface SilentDelegate : NSObject <ZELDocumentDelegate, ZELStreamDelegate>
@end
@implementation SilentDelegate
@end

namespace {

class DocumentAndStream : public ::testing::Test
{
protected:
    void SetUp() override { drainMainQueue(); }
    void TearDown() override { drainMainQueue(); }
};

TEST_F(DocumentAndStream, DocumentCompletionsComeOnceOnTheMainQueueWhateverTheCoreDoes)
{
    __block Heard heard;
    auto settle = [](FakeDocument& core, int how) {
        switch (how)
        {
        case 0:
            return core.dataPromise->set_value(DataResult::succeeded(json(R"({"v":2})")));
        case 1:
            return core.dataPromise->set_value(DataResult::failed(lumo::TErrorInfo(412, 54103, "Precondition")));
        case 2:
            return core.dataPromise->set_exception(std::runtime_error("lost"));
        default:
            core.dataPromise.reset();  // the core drops the operation
        }
    };
    struct Case
    {
        int how;
        long code;
        const char* message;
        bool hasData;
    };
    const Case cases[] = {{0, 0, "", true},
                          {1, 54103, "Precondition", false},
                          {2, 1400, "An unspecified error occurred.", false},
                          {3, 1403, "Client has terminated already", false}};
    for (const auto& c : cases)
    {
        heard = Heard();
        auto core = std::make_shared<FakeDocument>();
        ZELDocument* document = [[ZELDocument alloc] initWithDocumentInternal:core];
        [document setData:@{@"v" : @2}
                 metadata:nil
               completion:^(ZELResult* result, NSDictionary* data) {
                   heard.take(result, data);
               }];
        EXPECT_FALSE(core->sentMetadata);
        ASSERT_TRUE(core->sent);
        std::thread([&] { settle(*core, c.how); }).join();
        EXPECT_EQ(heard.calls, 0) << "never inside the call";
        [document release];
        core.reset();
        drainMainQueue();
        EXPECT_EQ(heard.calls, 1) << c.how;
        EXPECT_EQ(heard.code, c.code) << c.how;
        EXPECT_EQ(heard.message, c.message) << c.how;
        EXPECT_EQ(c.hasData, heard.value.get() != nil) << c.how;
        if (c.hasData)
            EXPECT_EQ(2, [[static_cast<NSDictionary*>(heard.value.get()) objectForKey:@"v"] intValue]);
    }
}

TEST_F(DocumentAndStream, DocumentCallsReachTheCoreAsGiven)
{
    auto core = std::make_shared<FakeDocument>();
    EXPECT_EQ(nil, [[ZELDocument alloc] initWithDocumentInternal:nullptr]);
    ZELDocument* document = [[[ZELDocument alloc] initWithDocumentInternal:core] autorelease];
    __block std::vector<long> codes;
    auto simple = ^(ZELResult* result) {
        codes.push_back([result isSuccessful] ? 0 : static_cast<long>([[result error] code]));
    };
    [document setTtl:4294967295u completion:simple];
    [document setTtl:60 completion:nil];  // a nil completion is skipped
    [document removeDocumentWithCompletion:simple];
    EXPECT_EQ(core->ttls, (std::vector<int>{-1, 60}));
    ASSERT_EQ(core->voidPromises.size(), 3u);
    core->voidPromises[0]->set_value(VoidResult{false, lumo::TErrorInfo()});  // success by the error record alone
    core->voidPromises[1]->set_value(VoidResult::succeeded());
    core->voidPromises[2]->set_value(VoidResult::failed(lumo::TErrorInfo(404, 54100, "Document not found")));
    EXPECT_EQ(drainMainQueue(), 2u);
    EXPECT_EQ(codes, (std::vector<long>{0, 54100}));

    EXPECT_STREQ([[document sid] UTF8String], "ET1");
    EXPECT_STREQ([[document uniqueName] UTF8String], "");
    EXPECT_EQ([document getExpirationTimestamp], 1700000000.0);
    EXPECT_EQ(1, [[[document getData] objectForKey:@"now"] intValue]);
    EXPECT_NE(std::string([[document description] UTF8String]).find("sid: ET1, uniqueName: , data: "), std::string::npos);

    // Unserialisable data reaches the core as empty data, which the core then refuses.
    lumo::test::LogCapture log;
    [document setData:@{@"when" : [NSDate date]} metadata:[ZELDocumentMetadata withTtl:5] completion:nil];
    EXPECT_FALSE(core->sent);
    ASSERT_TRUE(core->sentMetadata);
    EXPECT_EQ(core->sentMetadata->ttl, 5);
}

TEST_F(DocumentAndStream, StreamPublishAnswersTheMessageSid)
{
    auto core = std::make_shared<FakeStream>();
    ZELStream* stream = [[[ZELStream alloc] initWithStreamInternal:core] autorelease];
    __block Heard published;
    [stream publishMessageWithData:@{@"text" : @"hi"}
                        completion:^(ZELResult* result, NSString* sid) {
                            published.take(result, sid);
                        }];
    core->sidPromise->set_value(SidResult::succeeded("TZ1"));
    drainMainQueue();
    ASSERT_EQ(published.calls, 1);
    EXPECT_STREQ([static_cast<NSString*>(published.value.get()) UTF8String], "TZ1");

    core->sidPromise = std::make_shared<lumo::promise<SidResult>>();
    [stream publishMessageWithData:@{}
                        completion:^(ZELResult* result, NSString* sid) {
                            published.take(result, sid);
                        }];
    core->sidPromise->set_value(SidResult::failed(lumo::TErrorInfo(400, 54251, "Message data may not be null")));
    drainMainQueue();
    EXPECT_EQ(published.calls, 2);
    EXPECT_EQ(published.code, 54251);
    EXPECT_EQ(nil, published.value.get());
    NSString* expected = [NSString stringWithFormat:@"<ZELStream: %p, sid: TO1, uniqueName: chat>", stream];
    EXPECT_STREQ([[stream description] UTF8String], [expected UTF8String]);
}

TEST_F(DocumentAndStream, OpenAnswersFirstThenTheDelegateHearsItsOwnWrapper)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    RecordingObjectDelegate* first = [[RecordingObjectDelegate new] autorelease];
    RecordingObjectDelegate* second = [[RecordingObjectDelegate new] autorelease];
    __block std::array<Heard, 2> opened;
    lumo::test::LogCapture log;
    for (int i = 0; i < 2; ++i)
    {
        RecordingObjectDelegate* delegate = i == 0 ? first : second;
        [client openDocumentWithOptions:[ZELOpenOptions openWithSidOrUniqueName:@"ET1"]
                               delegate:delegate
                             completion:^(ZELResult* result, ZELDocument* document) {
                                 delegate->record->heard.push_back("completion");
                                 opened[i].take(result, document);
                             }];
    }
    ASSERT_EQ(fakeSyncClient->documents.promises.size(), 2u);
    EXPECT_EQ(fakeSyncClient->names, (std::vector<std::string>{"ET1", "ET1"}));
    auto core = std::make_shared<FakeDocument>();
    std::thread([&] {
        fakeSyncClient->documents.answer(0, lumo::ITSClient::DocumentResult::succeeded(core));
        fakeSyncClient->documents.answer(1, lumo::ITSClient::DocumentResult::succeeded(core));
    }).join();
    drainMainQueue();
    ASSERT_EQ(opened[0].calls, 1);
    ASSERT_EQ(opened[1].calls, 1);
    ZELDocument* mine = opened[0].value.get();
    ASSERT_NE(nil, mine);
    EXPECT_NE(mine, opened[1].value.get());
    ASSERT_EQ(first->record->heard, (std::vector<std::string>{"completion", "opened ET1"}));
    EXPECT_NE(first->record->objects.at(0), mine) << "the opened message brings a wrapper of its own";
    EXPECT_TRUE(log.contains("calling openDocument"));
    EXPECT_TRUE(log.contains("openDocument succeeded, returning document"));

    // Both bridges hear the object's events, each with its own wrapper.
    for (const auto& weak : fakeSyncClient->documents.observers)
    {
        auto observer = weak.lock();
        ASSERT_TRUE(observer);
        std::thread([&] {
            lumo::TSEventContext context;
            observer->onUpdated(context, json(R"({"v":3})"), json(R"({"v":2})"));
            observer->onUpdated(context, nullptr, nullptr);  // no data: dropped with a warning
            observer->onRemoved(context);
        }).join();
    }
    drainMainQueue();
    const std::vector<std::string> events{"completion", "opened ET1", "updated 3", "removed remote"};
    EXPECT_EQ(first->record->heard, events);
    EXPECT_EQ(second->record->heard, events);
    EXPECT_EQ(first->record->objects.at(1), mine);
    EXPECT_TRUE(log.contains("Unable to construct object for document or data, not firing delegate method"));

    // A message posted before the wrapper goes still arrives; after it, none is posted and the
    // bridge itself is gone.
    auto bridge = fakeSyncClient->documents.observers.at(0).lock();
    bridge->onErrorOccurred(lumo::TErrorInfo(403, 54007, "Forbidden"));
    opened[0].value = lumo::platform::Retained<id>();
    drainMainQueue();
    EXPECT_EQ(first->record->heard.back(), "error 54007");
    bridge->onErrorOccurred(lumo::TErrorInfo(403, 54007, "Forbidden"));
    EXPECT_EQ(drainMainQueue(), 0u);
    EXPECT_EQ(first->record->heard.size(), 5u);
    bridge.reset();
    EXPECT_TRUE(fakeSyncClient->documents.observers.at(0).expired());
    EXPECT_FALSE(fakeSyncClient->documents.observers.at(1).expired());

    [client release];
    fakeSyncClient.reset();
}

TEST_F(DocumentAndStream, ABridgeWhoseWrapperIsGoneLeavesItsDelegateAlone)
{
    auto documentCore = std::make_shared<FakeDocument>();
    auto streamCore = std::make_shared<FakeStream>();
    RecordingObjectDelegate* documentDelegate = [RecordingObjectDelegate new];
    RecordingObjectDelegate* streamDelegate = [RecordingObjectDelegate new];
    ZELDocument* document = [[ZELDocument alloc] initWithDocumentInternal:documentCore];
    ZELStream* stream = [[ZELStream alloc] initWithStreamInternal:streamCore];
    auto documentBridge = std::make_shared<ZELDocumentObserver>(documentDelegate);
    auto streamBridge = std::make_shared<ZELStreamObserver>(streamDelegate);
    document.observer = documentBridge;
    documentBridge->setPlatformDocument(document);
    stream.observer = streamBridge;
    streamBridge->setPlatformStream(stream);

    // A bridge whose open failed, for a delegate the application frees on hearing of the failure.
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    RecordingObjectDelegate* refusedDelegate = [RecordingObjectDelegate new];
    __block Heard refused;
    [client openStreamWithOptions:[ZELOpenOptions withUniqueName:@"s"]
                         delegate:refusedDelegate
                       completion:^(ZELResult* result, ZELStream* opened) {
                           refused.take(result, opened);
                       }];
    auto refusedBridge = fakeSyncClient->streams.lastObserver();
    ASSERT_TRUE(refusedBridge);
    const lumo::TErrorInfo error(403, 54007, "Forbidden");
    fakeSyncClient->streams.promises.back()->set_value(lumo::ITSClient::StreamResult::failed(error));
    ASSERT_EQ(drainMainQueue(), 1u);
    EXPECT_EQ(refused.code, 54007);

    // The core keeps its own copy of a bridge through a callback already under way, while the
    // application lets go of the wrapper and then frees the delegate, as the protocols allow.
    lumo::test::LogCapture log;
    const auto messages = objctest::messagesAfterFreeing(
        {document, documentDelegate, stream, streamDelegate, refusedDelegate}, [&] {
            lumo::TSEventContext context;
            refusedBridge->onErrorOccurred(error);
            documentBridge->onOpened(documentCore);
            documentBridge->onUpdated(context, json(R"({"v":1})"), nullptr);
            documentBridge->onRemoved(context);
            documentBridge->onErrorOccurred(error);
            streamBridge->onOpened(streamCore);
            streamBridge->onMessagePublished(context, std::make_shared<lumo::TSStreamMessage>("TZ1", json("{}")));
            streamBridge->onRemoved(context);
            streamBridge->onErrorOccurred(error);
        });
    EXPECT_EQ(messages, std::vector<std::string>());
    EXPECT_TRUE(log.contains("Unable to construct object for document, not firing delegate method"));
    EXPECT_TRUE(log.contains("Unable to construct object for stream, not firing delegate method"));
    refusedBridge.reset();
    [client release];
    fakeSyncClient.reset();
}

TEST_F(DocumentAndStream, ADelegateFreedWhileItsBridgeLooksAtItLivesUntilItsMessageIsDelivered)
{
    // The application lets go of the wrapper and frees the delegate while a callback under way
    // asks the delegate what it implements: the callback took its hold while the wrapper lived.
    // The last case posts no message (an update without data): the hold's release, the delegate's
    // last, goes to the main queue.
    auto documentCore = std::make_shared<FakeDocument>();
    auto streamCore = std::make_shared<FakeStream>();
    const lumo::TErrorInfo error(403, 54007, "Forbidden");
    for (int c = 0; c < 5; ++c)
    {
        const bool opened = c % 2 == 0;
        RecordingObjectDelegate* delegate = [RecordingObjectDelegate new];
        id wrapper = nil;
        std::function<void()> callback;
        if (c < 2 || c == 4)
        {
            ZELDocument* document = [[ZELDocument alloc] initWithDocumentInternal:documentCore];
            auto bridge = std::make_shared<ZELDocumentObserver>(delegate);
            document.observer = bridge;
            bridge->setPlatformDocument(document);
            wrapper = document;
            if (c == 4)
                callback = [=] { bridge->onUpdated(lumo::TSEventContext(), nullptr, nullptr); };
            else
                callback = [=] { opened ? bridge->onOpened(documentCore) : bridge->onErrorOccurred(error); };
        }
        else
        {
            ZELStream* stream = [[ZELStream alloc] initWithStreamInternal:streamCore];
            auto bridge = std::make_shared<ZELStreamObserver>(delegate);
            stream.observer = bridge;
            bridge->setPlatformStream(stream);
            wrapper = stream;
            callback = [=] { opened ? bridge->onOpened(streamCore) : bridge->onErrorOccurred(error); };
        }
        const auto freed = objctest::freedWhileAsked({wrapper, delegate}, callback);
        EXPECT_EQ(freed.messagesToZombies, std::vector<std::string>()) << c;
        EXPECT_EQ(freed.mainQueueBlocks, 1u) << "the message, or the last release, on the main queue; case " << c;
    }
}

TEST_F(DocumentAndStream, TheLibraryGivesBackAWrapperBeforeItsDelegate)
{
    // The application has let go of the wrapper and freed the delegate while the library still
    // holds both.
    auto documentCore = std::make_shared<FakeDocument>();
    auto streamCore = std::make_shared<FakeStream>();
    const lumo::TErrorInfo error(403, 54007, "Forbidden");
    lumo::test::LogCapture log;
    objctest::expectWrapperGivenBackBeforeDelegate("document", [&](DyingDelegate* delegate) {
        ZELDocument* document = [[ZELDocument alloc] initWithDocumentInternal:documentCore];
        auto bridge = std::make_shared<ZELDocumentObserver>(delegate);
        document.observer = bridge;
        bridge->setPlatformDocument(document);
        return objctest::BoundWrapper{document, [=] { bridge->onErrorOccurred(error); }, {}};
    });
    objctest::expectWrapperGivenBackBeforeDelegate("stream", [&](DyingDelegate* delegate) {
        ZELStream* stream = [[ZELStream alloc] initWithStreamInternal:streamCore];
        auto bridge = std::make_shared<ZELStreamObserver>(delegate);
        stream.observer = bridge;
        bridge->setPlatformStream(stream);
        return objctest::BoundWrapper{stream, [=] { bridge->onErrorOccurred(error); }, {}};
    });

    // The open call's answer holds the wrapper for a completion that keeps nothing of it.
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    int completions = 0;
    int* completed = &completions;
    const auto end = objctest::lastHolderFrees(objctest::LastHolder::openAnswer, [&](DyingDelegate* delegate) {
        [client openStreamWithOptions:[ZELOpenOptions withUniqueName:@"s"]
                             delegate:delegate
                           completion:^(ZELResult*, ZELStream*) {
                               ++*completed;
                               [delegate release];
                           }];
        auto bridge = fakeSyncClient->streams.lastObserver();
        return objctest::BoundWrapper{nil, [=] { bridge->onErrorOccurred(error); }, [=] {
                                          fakeSyncClient->streams.promises.back()->set_value(
                                              lumo::ITSClient::StreamResult::succeeded(streamCore));
                                      }};
    });
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(end.messagesToZombies, std::vector<std::string>());
    EXPECT_TRUE(end.deallocated);
    EXPECT_TRUE(end.onMainThread);
    EXPECT_EQ(end.blocksAfterwards, 0u) << "the callback that came as the delegate went posts nothing";
    [client release];
    fakeSyncClient.reset();
}

TEST_F(DocumentAndStream, OpenArgumentsAndCoreFailures)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    lumo::test::LogCapture log;
    __block Heard heard;
    auto completion = ^(ZELResult* result, ZELDocument* document) {
        heard.take(result, document);
    };

    [client openDocumentWithOptions:[ZELOpenOptions createWithUniqueName:nil] delegate:nil completion:nil];
    EXPECT_TRUE(fakeSyncClient->documents.promises.empty());
    EXPECT_TRUE(log.contains("openDocumentWithOptions:delegate:completion: has no completion block, skipping call"));

    [client openDocumentWithOptions:nil delegate:nil completion:completion];
    EXPECT_EQ(heard.calls, 0);
    drainMainQueue();
    EXPECT_EQ(std::make_pair(1400L, std::string("No options specified")), std::make_pair(heard.code, heard.message));
    EXPECT_TRUE(fakeSyncClient->documents.promises.empty());

    // The core's error unchanged, its exception as the unspecified error, an empty object.
    SilentDelegate* silent = [[SilentDelegate new] autorelease];
    struct Case
    {
        int how;
        long code;
        const char* message;
    };
    const Case cases[] = {{0, 1400, "Entity type mismatch"},
                          {1, 1400, "An unspecified error occurred."},
                          {2, 1400, "An unspecified error occurred."}};
    for (const auto& c : cases)
    {
        heard = Heard();
        [client openStreamWithOptions:[ZELOpenOptions withUniqueName:@"s"]
                             delegate:silent
                           completion:^(ZELResult* result, ZELStream* stream) {
                               heard.take(result, stream);
                           }];
        auto& open = *fakeSyncClient->streams.promises.back();
        if (c.how == 0)
            open.set_value(lumo::ITSClient::StreamResult::failed(lumo::TErrorInfo(0, 1400, "Entity type mismatch")));
        else if (c.how == 1)
            open.set_exception(std::runtime_error("broken"));
        else
            open.set_value(lumo::ITSClient::StreamResult::succeeded(nullptr));
        drainMainQueue();
        EXPECT_EQ(heard.calls, 1) << c.how;
        EXPECT_EQ(std::make_pair(c.code, std::string(c.message)), std::make_pair(heard.code, heard.message));
        EXPECT_EQ(nil, heard.value.get());
        EXPECT_TRUE(fakeSyncClient->streams.observers.back().expired()) << "a failed open keeps no bridge";
    }
    EXPECT_TRUE(log.contains("openStream returned invalid stream"));
    EXPECT_FALSE(log.contains("openStream succeeded"));

    // A delegate that implements nothing hears nothing and costs no log line.
    heard = Heard();
    [client openStreamWithOptions:[ZELOpenOptions withUniqueName:@"s"] delegate:silent completion:^(ZELResult* result, ZELStream* stream) {
        heard.take(result, stream);
    }];
    auto core = std::make_shared<FakeStream>();
    fakeSyncClient->streams.promises.back()->set_value(lumo::ITSClient::StreamResult::succeeded(core));
    log.clear();
    auto observer = fakeSyncClient->streams.observers.back().lock();
    ASSERT_TRUE(observer);
    lumo::TSEventContext context;
    observer->onOpened(core);
    observer->onRemoved(context);
    observer->onMessagePublished(context, std::make_shared<lumo::TSStreamMessage>("TZ1", json("{}")));
    observer->onErrorOccurred(lumo::TErrorInfo(0, 1, "x"));
    observer.reset();
    EXPECT_EQ(drainMainQueue(), 1u);  // the completion alone
    EXPECT_TRUE(log.lines().empty());

    [client release];
    fakeSyncClient.reset();
}

TEST_F(DocumentAndStream, StreamRemovalSendsBothMessagesInOrderEachWithItsOwnContext)
{
    fakeSyncClient = std::make_shared<FakeSyncClient>();
    FakeCoreClient* client = [[FakeCoreClient alloc] initOverFakeCore];
    RecordingObjectDelegate* delegate = [[RecordingObjectDelegate new] autorelease];
    __block Heard heard;
    [client openStreamWithOptions:[ZELOpenOptions withUniqueName:@"s"]
                         delegate:delegate
                       completion:^(ZELResult* result, ZELStream* stream) {
                           heard.take(result, stream);
                       }];
    auto observer = fakeSyncClient->streams.observers.back().lock();
    ASSERT_TRUE(observer);
    lumo::test::LogCapture log;
    // Heard while still opening: the bridge has no wrapper yet and drops it, with a warning.
    observer->onErrorOccurred(lumo::TErrorInfo(0, 1400, "Entity type mismatch"));
    EXPECT_TRUE(log.contains("Unable to construct object for stream, not firing delegate method"));
    EXPECT_EQ(drainMainQueue(), 0u);
    auto core = std::make_shared<FakeStream>();
    fakeSyncClient->streams.promises.back()->set_value(lumo::ITSClient::StreamResult::succeeded(core));
    observer->onOpened(nullptr);
    EXPECT_TRUE(log.contains("did not receive a stream in onOpened"));
    std::thread([&] {
        lumo::TSEventContext context;
        observer->onMessagePublished(context, std::make_shared<lumo::TSStreamMessage>("TZ9", json("{}")));
        observer->onMessagePublished(context, nullptr);
        observer->onRemoved(context);
    }).join();
    drainMainQueue();
    EXPECT_EQ(delegate->record->heard, (std::vector<std::string>{"message TZ9", "removedWithEventContext", "streamRemoved"}));
    ASSERT_EQ(delegate->record->objects.size(), 2u);
    EXPECT_NE(delegate->record->objects[0], delegate->record->objects[1]);
    EXPECT_TRUE(log.contains("Unable to construct object for stream or stream message, not firing delegate method"));
    observer.reset();
    heard = Heard();
    [client release];
    fakeSyncClient.reset();
}

}  // namespace
