#import "ZELDocumentMetadata.h"
#import "ZELEventContext.h"
#import "ZELListItemMetadata.h"
#import "ZELMapItemMetadata.h"
#import "ZELStreamMessage.h"

#include "Common/Json.h"
#include "Sync/ITSStream.h"

#include "Sync/TSListenable.h"
#include "Sync/TSObjectMetadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace {

template <typename Metadata>
class WriteMetadata : public ::testing::Test
{
};

using MetadataClasses = ::testing::Types<ZELDocumentMetadata, ZELListItemMetadata, ZELMapItemMetadata>;
TYPED_TEST_SUITE(WriteMetadata, MetadataClasses);

// Each class hands the core its own record type, so one kind's metadata cannot reach another's call.
static_assert(std::is_same_v<decltype([[ZELDocumentMetadata new] objectMetadataInternal]),
                             std::shared_ptr<lumo::TSDocumentMetadata>>);
static_assert(std::is_same_v<decltype([[ZELListItemMetadata new] objectMetadataInternal]),
                             std::shared_ptr<lumo::TSListItemMetadata>>);
static_assert(std::is_same_v<decltype([[ZELMapItemMetadata new] objectMetadataInternal]),
                             std::shared_ptr<lumo::TSMapItemMetadata>>);

TYPED_TEST(WriteMetadata, TheRecordHoldsTheTimeToLiveAsGiven)
{
    TypeParam* unset = [[[TypeParam alloc] init] autorelease];
    ASSERT_TRUE([unset objectMetadataInternal]);
    EXPECT_EQ([unset ttl], -1);
    EXPECT_EQ([unset objectMetadataInternal]->ttl, -1);

    for (const std::int32_t ttl : {0, -1, -5, 3600, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()})
    {
        TypeParam* metadata = [TypeParam withTtl:ttl];
        ASSERT_TRUE([metadata isKindOfClass:[TypeParam class]]);
        EXPECT_EQ([metadata ttl], ttl);
        ASSERT_TRUE([metadata objectMetadataInternal]);
        EXPECT_EQ([metadata objectMetadataInternal]->ttl, ttl);
    }

    // The core gets the object's one record, not a copy, and no two objects share one.
    TypeParam* first = [TypeParam withTtl:10];
    EXPECT_EQ([first objectMetadataInternal], [first objectMetadataInternal]);
    EXPECT_NE([first objectMetadataInternal], [[TypeParam withTtl:10] objectMetadataInternal]);
}

TEST(EventContext, ReportsWhetherTheChangeIsLocalFromItsOwnCopy)
{
    for (const bool local : {true, false})
    {
        lumo::TSEventContext context{local};
        ZELEventContext* wrapped = [[[ZELEventContext alloc] initWithEventContextInternal:context] autorelease];
        context.isLocal = !local;
        EXPECT_EQ([wrapped isLocal], local ? YES : NO);
        ASSERT_TRUE([wrapped contextInternal]);
        EXPECT_EQ([wrapped contextInternal]->isLocal, local);
    }
    EXPECT_EQ([[[[ZELEventContext alloc] init] autorelease] isLocal], NO);
}

TEST(StreamMessage, ReadsTheCoreRecordAnewOnEveryCall)
{
    EXPECT_EQ([[ZELStreamMessage alloc] initWithStreamMessageInternal:nullptr], nil);

    auto parser = lumo::ITSFactory::createParser();
    auto record = std::make_shared<const lumo::TSStreamMessage>("MS1", parser->parse(R"({"n":9007199254740993})"));
    ZELStreamMessage* message = [[[ZELStreamMessage alloc] initWithStreamMessageInternal:record] autorelease];
    ASSERT_NE(message, nil);
    EXPECT_EQ([message streamMessageInternal], record);
    EXPECT_TRUE([[message sid] isEqualToString:@"MS1"]);
    NSDictionary* first = [message getData];
    NSDictionary* second = [message getData];
    EXPECT_NE(first, second);
    EXPECT_TRUE([first isEqualToDictionary:second]);
    EXPECT_EQ([[first objectForKey:@"n"] longLongValue], 9007199254740993LL);

    const std::string description = [[message description] UTF8String];
    EXPECT_EQ(description.rfind("<ZELStreamMessage: 0x", 0), 0u) << description;
    EXPECT_NE(description.find(", sid: MS1, data: {"), std::string::npos) << description;

    // Data that is no JSON object cannot become a dictionary: the reader answers nil.
    auto array = std::make_shared<const lumo::TSStreamMessage>("MS2", parser->parse("[1]"));
    EXPECT_EQ([[[[ZELStreamMessage alloc] initWithStreamMessageInternal:array] autorelease] getData], nil);
}

}  // namespace
