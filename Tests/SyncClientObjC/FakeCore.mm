#import "FakeCore.h"

#import "OrvaloSyncClient+Testing.h"
#import "ZELError.h"

namespace objecttest {

std::shared_ptr<FakeSyncClient> fakeSyncClient;

std::shared_ptr<lumo::ITSJsonObject> json(const std::string& text)
{
    return lumo::ITSFactory::createParser()->parse(text);
}

lumo::future<FakeSyncClient::DocumentResult> FakeSyncClient::openDocument(
    std::weak_ptr<lumo::ITSDocumentObserver> observer, const lumo::ITSOpenOptions& options)
{
    names.push_back(options.sidOrUniqueName());
    return documents.open(std::move(observer));
}

lumo::future<FakeSyncClient::ListResult> FakeSyncClient::openList(std::weak_ptr<lumo::ITSListObserver> observer,
                                                                  const lumo::ITSOpenOptions& options)
{
    names.push_back(options.sidOrUniqueName());
    return lists.open(std::move(observer));
}

lumo::future<FakeSyncClient::MapResult> FakeSyncClient::openMap(std::weak_ptr<lumo::ITSMapObserver> observer,
                                                                const lumo::ITSOpenOptions& options)
{
    names.push_back(options.sidOrUniqueName());
    return maps.open(std::move(observer));
}

lumo::future<FakeSyncClient::StreamResult> FakeSyncClient::openStream(
    std::weak_ptr<lumo::ITSStreamObserver> observer, const lumo::ITSOpenOptions& options)
{
    names.push_back(options.sidOrUniqueName());
    return streams.open(std::move(observer));
}

void Heard::take(ZELResult* result, id given)
{
    ++calls;
    code = [result isSuccessful] ? 0 : static_cast<long>([[result error] code]);
    message = [result isSuccessful] ? "" : [[[result error] localizedDescription] UTF8String];
    value = lumo::platform::Retained<id>(given);
}

}  // namespace objecttest

@implementation FakeCoreClient
- (instancetype)initOverFakeCore
{
    return [self initWithoutComponents];
}
- (std::shared_ptr<lumo::ITSClient>)syncClient
{
    return objecttest::fakeSyncClient;
}
@end
