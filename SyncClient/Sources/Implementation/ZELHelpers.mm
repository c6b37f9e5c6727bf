#import "ZELHelpers.h"

#import "CFPropertyList.h"
#import "FoundationStrings.h"
#import "MainQueueCompletion.h"

#include "Common/Log.h"
#include "JsonBridge.h"

#include <cmath>
#include <limits>

namespace {

using lumo::platform::kMaxJsonNesting;

const char* const kLogPrefix = "Sync-iOS";
constexpr NSUInteger kLevels = 6;

void logCritical(const char* what, const std::string& reason)
{
    lumo::TLPlainLogLineHelper(lumo::TLLogLevel::critical)(kLogPrefix, 0) << what << reason;
}

std::string tooDeep()
{
    return "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

/// The JSON value as a Foundation value (containers mutable); nil with the reason in `error`.
id foundationFromJson(const nlohmann::json& json, int depth, std::string& error)
{
    using Type = nlohmann::json::value_t;
    switch (json.type())
    {
    case Type::object:
    case Type::array: {
        if (depth >= kMaxJsonNesting)
        {
            error = tooDeep();
            return nil;
        }
        const bool isObject = json.is_object();
        NSMutableDictionary* dictionary = isObject ? [NSMutableDictionary dictionaryWithCapacity:json.size()] : nil;
        NSMutableArray* array = isObject ? nil : [NSMutableArray arrayWithCapacity:json.size()];
        for (auto member = json.begin(); member != json.end(); ++member)
        {
            id value = foundationFromJson(member.value(), depth + 1, error);
            if (!value)
                return nil;
            if (isObject)
                [dictionary setObject:value forKey:lumo::platform::stringFromBytes(member.key())];
            else
                [array addObject:value];
        }
        return isObject ? static_cast<id>(dictionary) : static_cast<id>(array);
    }
    case Type::string:
        return lumo::platform::stringFromBytes(json.get_ref<const std::string&>());
    case Type::boolean:
        return [NSNumber numberWithBool:json.get<bool>() ? YES : NO];
    case Type::number_integer:
        return [NSNumber numberWithLongLong:json.get<std::int64_t>()];
    case Type::number_unsigned:
        return [NSNumber numberWithUnsignedLongLong:json.get<std::uint64_t>()];
    case Type::number_float:
        return [NSNumber numberWithDouble:json.get<double>()];
    case Type::null:
        return [NSNull null];
    default:
        error = "a value that is not JSON";
        return nil;
    }
}

std::string className(id value)
{
    std::string name;
    lumo::platform::bytesFromString(NSStringFromClass([value class]), name);
    return name;
}

bool jsonFromNumber(NSNumber* number, nlohmann::json& out, std::string& error)
{
    static Class booleanClass = [[NSNumber numberWithBool:YES] class];
    if ([number isKindOfClass:booleanClass])
    {
        out = [number boolValue] ? true : false;
        return true;
    }
    switch (*[number objCType])
    {
    case 'f':
    case 'd': {
        const double value = [number doubleValue];
        if (!std::isfinite(value))
        {
            error = "a number that is NaN or infinite";
            return false;
        }
        out = value;
        return true;
    }
    case 'C':
    case 'S':
    case 'I':
    case 'L':
    case 'Q':
        out = static_cast<std::uint64_t>([number unsignedLongLongValue]);
        return true;
    default:
        out = static_cast<std::int64_t>([number longLongValue]);
        return true;
    }
}

/// The Foundation value as JSON; false with the reason in `error` for what JSON cannot hold.
bool jsonFromFoundation(id value, int depth, nlohmann::json& out, std::string& error)
{
    if ([value isKindOfClass:[NSDictionary class]] || [value isKindOfClass:[NSArray class]])
    {
        if (depth >= kMaxJsonNesting)
        {
            error = tooDeep();
            return false;
        }
    }
    if ([value isKindOfClass:[NSDictionary class]])
    {
        out = nlohmann::json::object();
        NSDictionary* dictionary = value;
        for (id key in dictionary)
        {
            std::string name;
            if (![key isKindOfClass:[NSString class]] || !lumo::platform::bytesFromString(key, name))
            {
                error = "a dictionary key of class " + className(key) + " that is no valid string";
                return false;
            }
            if (!jsonFromFoundation([dictionary objectForKey:key], depth + 1, out[name], error))
                return false;
        }
        return true;
    }
    if ([value isKindOfClass:[NSArray class]])
    {
        out = nlohmann::json::array();
        for (id element in static_cast<NSArray*>(value))
        {
            out.push_back(nullptr);
            if (!jsonFromFoundation(element, depth + 1, out.back(), error))
                return false;
        }
        return true;
    }
    if ([value isKindOfClass:[NSString class]])
    {
        std::string text;
        if (!lumo::platform::bytesFromString(value, text))
        {
            error = "a string without a UTF-8 form";
            return false;
        }
        out = std::move(text);
        return true;
    }
    if ([value isKindOfClass:[NSNumber class]])
        return jsonFromNumber(value, out, error);
    if ([value isKindOfClass:[NSNull class]])
    {
        out = nullptr;
        return true;
    }
    error = "a value of class " + className(value);
    return false;
}

}  // namespace

@implementation ZELHelpers

+ (NSDictionary*)localDataFromInternal:(const std::shared_ptr<const lumo::ITSJsonObject>&)object
{
    if (!object)
        return nil;
    nlohmann::json json;
    std::string error;
    if (!lumo::platform::jsonFromCoreObject(*object, json, error))
    {
        logCritical("Error parsing JSON: ", error);
        return nil;
    }
    if (!json.is_object())
    {
        logCritical("Error parsing JSON: ", "the data is no JSON object");
        return nil;
    }
    id data = foundationFromJson(json, 0, error);
    if (!data)
        logCritical("Error parsing JSON: ", error);
    return data;
}

+ (NSMutableDictionary*)mutableLocalDataFromInternal:(const std::shared_ptr<const lumo::ITSJsonObject>&)object
{
    NSDictionary* data = [self localDataFromInternal:object];
    return data ? [self deepMutableCopyOfDictionary:data] : nil;
}

+ (std::shared_ptr<lumo::ITSJsonObject>)internalJsonObjectFromLocalData:(NSDictionary*)data
{
    if (!data)
        return nullptr;
    nlohmann::json json;
    std::string error;
    if (![data isKindOfClass:[NSDictionary class]])
        error = "the data is a " + className(data) + ", no dictionary";
    else if (jsonFromFoundation(data, 0, json, error))
    {
        if (auto object = lumo::platform::coreObjectFromJson(json, error))
            return object;
    }
    logCritical("Error serializing to JSON: ", error);
    return nullptr;
}

+ (NSMutableDictionary*)deepMutableCopyOfDictionary:(NSDictionary*)dictionary
{
    return [CFPropertyListCreateDeepCopy(NULL, dictionary, kCFPropertyListMutableContainers) autorelease];
}

+ (std::function<void(lumo::TSOperationResult<void>)>)fulfillForSimpleResultCallbackWithCompletion:
    (void (^)(ZELResult* result))completion
{
    auto complete = lumo::platform::completionOnMainQueue(completion);
    return [complete](lumo::TSOperationResult<void> result) { complete(result.error); };
}

+ (NSUInteger)internalLogLevelFrom:(ZELLogLevel)level
{
    return level < kLevels ? kLevels - level : 0;
}

+ (ZELLogLevel)logLevelFromInternal:(NSUInteger)level
{
    return static_cast<ZELLogLevel>(level <= kLevels ? kLevels - level : kLevels);
}

@end
