// The database schema: the eight tables that the telemetry lives in, and the script that
// creates whichever of them are missing.
#pragma once

#include <span>
#include <string_view>

#include "helpers/database/database.hpp"

namespace telemetry {

// One column: its name and its declaration as the script writes it after one blank.
struct ColumnDef {
  std::string_view name;
  std::string_view decl;
};

// One table: its name, its columns in order, and whether it is one of the six per-packet tables
// (keyed by PacketID, written by appends) rather than a per-lap one.
struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  bool per_packet;
};

namespace schema_detail {

// The six declarations, spelt as SQLite keeps them in the file ("Integer" and "BOOL" included).
inline constexpr std::string_view kKey = "INTEGER UNIQUE PRIMARY KEY";
inline constexpr std::string_view kInteger = "INTEGER";
inline constexpr std::string_view kIntegerMixedCase = "Integer";
inline constexpr std::string_view kBool = "BOOL";
inline constexpr std::string_view kReal = "REAL";
inline constexpr std::string_view kText = "TEXT";

// One column a line, as in the script.
// clang-format off
inline constexpr ColumnDef kPacketInfoColumns[] = {
    {"PacketID", kKey},
    {"LapID", kInteger},
    {"PacketDatetime", kText},
};

inline constexpr ColumnDef kLapInfoColumns[] = {
    {"LapID", kKey},
    {"LapTime", kReal},
    {"SectorConfiguration", kText},
    {"TrackName", kText},
    {"TrackConfiguration", kText},
    {"DriverName", kText},
    {"CarName", kText},
    {"PacketIDStart", kInteger},
    {"PacketIDEnd", kInteger},
};

inline constexpr ColumnDef kSectorInfoColumns[] = {
    {"LapID", kInteger},
    {"SectorID", kInteger},
    {"SectorTime", kReal},
    {"SectorStartPosX", kReal},
    {"SectorStartPosY", kReal},
    {"SectorEndPosX", kReal},
    {"SectorEndPosY", kReal},
};

inline constexpr ColumnDef kDriverInputsColumns[] = {
    {"PacketID", kKey},
    {"Gas", kReal},
    {"Brake", kReal},
    {"Steer", kReal},
    {"Clutch", kReal},
    {"Handbrake", kReal},
    {"Gear", kInteger},
};

inline constexpr ColumnDef kCarStateColumns[] = {
    {"PacketID", kKey},
    {"Fuel", kReal},
    {"SpeedMPH", kReal},
    {"RPM", kReal},
    {"EngagedGear", kInteger},
    {"TurboBoost", kReal},
    {"Weight", kReal},
    {"WorldPositionX", kReal},
    {"WorldPositionY", kReal},
    {"WorldPositionZ", kReal},
    {"AngularVelocityX", kReal},
    {"AngularVelocityY", kReal},
    {"AngularVelocityZ", kReal},
    {"VelocityX", kReal},
    {"VelocityY", kReal},
    {"VelocityZ", kReal},
    {"AccelerationX", kReal},
    {"AccelerationY", kReal},
    {"AccelerationZ", kReal},
    {"Aero_DragCoeffcient", kReal},  // spelt so in every stored file and CSV header
    {"Aero_LiftCoefficientFront", kReal},
    {"Aero_LiftCoefficientRear", kReal},
    {"CarForwardVectorX", kReal},
    {"CarForwardVectorY", kReal},
    {"CarForwardVectorZ", kReal},
    {"CarSideVectorX", kReal},
    {"CarSideVectorY", kReal},
    {"CarSideVectorZ", kReal},
};

inline constexpr ColumnDef kACStateColumns[] = {
    {"PacketID", kKey},
    {"ResetCount", kIntegerMixedCase},
    {"CollidedWith", kIntegerMixedCase},
    {"HeadlightsActive", kBool},
    {"Ping", kReal},
    {"SteerTorque", kReal},
};

inline constexpr ColumnDef kTireInfoColumns[] = {
    {"PacketID", kKey},
    {"FL_Camber", kReal},
    {"FR_Camber", kReal},
    {"RL_Camber", kReal},
    {"RR_Camber", kReal},
    {"FL_ToeIn", kReal},
    {"FR_ToeIn", kReal},
    {"RL_ToeIn", kReal},
    {"RR_ToeIn", kReal},
    {"FL_TyreRadius", kReal},
    {"FR_TyreRadius", kReal},
    {"RL_TyreRadius", kReal},
    {"RR_TyreRadius", kReal},
    {"FL_TyreWidth", kReal},
    {"FR_TyreWidth", kReal},
    {"RL_TyreWidth", kReal},
    {"RR_TyreWidth", kReal},
    {"FL_RimRadius", kReal},
    {"FR_RimRadius", kReal},
    {"RL_RimRadius", kReal},
    {"RR_RimRadius", kReal},
};

inline constexpr ColumnDef kTireStateColumns[] = {
    {"PacketID", kKey},
    {"FL_TyreWear", kReal},
    {"FR_TyreWear", kReal},
    {"RL_TyreWear", kReal},
    {"RR_TyreWear", kReal},
    {"FL_TyreVirtualMPH", kReal},
    {"FR_TyreVirtualMPH", kReal},
    {"RL_TyreVirtualMPH", kReal},
    {"RR_TyreVirtualMPH", kReal},
    {"FL_TyreDirtyLevel", kReal},
    {"FR_TyreDirtyLevel", kReal},
    {"RL_TyreDirtyLevel", kReal},
    {"RR_TyreDirtyLevel", kReal},
    {"FL_Slip", kReal},
    {"FR_Slip", kReal},
    {"RL_Slip", kReal},
    {"RR_Slip", kReal},
    {"FL_SlipAngle", kReal},
    {"FR_SlipAngle", kReal},
    {"RL_SlipAngle", kReal},
    {"RR_SlipAngle", kReal},
    {"FL_SlipRatio", kReal},
    {"FR_SlipRatio", kReal},
    {"RL_SlipRatio", kReal},
    {"RR_SlipRatio", kReal},
    {"FL_NDSlip", kReal},
    {"FR_NDSlip", kReal},
    {"RL_NDSlip", kReal},
    {"RR_NDSlip", kReal},
    {"FL_Load", kReal},
    {"FR_Load", kReal},
    {"RL_Load", kReal},
    {"RR_Load", kReal},
    {"FL_CoreTemperature", kReal},
    {"FR_CoreTemperature", kReal},
    {"RL_CoreTemperature", kReal},
    {"RR_CoreTemperature", kReal},
    {"FL_TyreInsideTemperature", kReal},
    {"FR_TyreInsideTemperature", kReal},
    {"RL_TyreInsideTemperature", kReal},
    {"RR_TyreInsideTemperature", kReal},
    {"FL_TyreMiddleTemperature", kReal},
    {"FR_TyreMiddleTemperature", kReal},
    {"RL_TyreMiddleTemperature", kReal},
    {"RR_TyreMiddleTemperature", kReal},
    {"FL_TyreOutsideTemperature", kReal},
    {"FR_TyreOutsideTemperature", kReal},
    {"RL_TyreOutsideTemperature", kReal},
    {"RR_TyreOutsideTemperature", kReal},
    {"FL_TyreOptimumTemperature", kReal},
    {"FR_TyreOptimumTemperature", kReal},
    {"RL_TyreOptimumTemperature", kReal},
    {"RR_TyreOptimumTemperature", kReal},
    {"FL_TemperatureMultiplier", kReal},
    {"FR_TemperatureMultiplier", kReal},
    {"RL_TemperatureMultiplier", kReal},
    {"RR_TemperatureMultiplier", kReal},
    {"FL_StaticPressure", kReal},
    {"FR_StaticPressure", kReal},
    {"RL_StaticPressure", kReal},
    {"RR_StaticPressure", kReal},
    {"FL_DynamicPressure", kReal},
    {"FR_DynamicPressure", kReal},
    {"RL_DynamicPressure", kReal},
    {"RR_DynamicPressure", kReal},
    {"FL_SelfAligningTorque", kReal},
    {"FR_SelfAligningTorque", kReal},
    {"RL_SelfAligningTorque", kReal},
    {"RR_SelfAligningTorque", kReal},
    {"FL_TyreContactNormalX", kReal},
    {"FL_TyreContactNormalY", kReal},
    {"FL_TyreContactNormalZ", kReal},
    {"FR_TyreContactNormalX", kReal},
    {"FR_TyreContactNormalY", kReal},
    {"FR_TyreContactNormalZ", kReal},
    {"RL_TyreContactNormalX", kReal},
    {"RL_TyreContactNormalY", kReal},
    {"RL_TyreContactNormalZ", kReal},
    {"RR_TyreContactNormalX", kReal},
    {"RR_TyreContactNormalY", kReal},
    {"RR_TyreContactNormalZ", kReal},
};

// In script order.
inline constexpr TableDef kTables[] = {
    {"PacketInfo", kPacketInfoColumns, true},
    {"LapInfo", kLapInfoColumns, false},
    {"SectorInfo", kSectorInfoColumns, false},
    {"DriverInputs", kDriverInputsColumns, true},
    {"CarState", kCarStateColumns, true},
    {"ACState", kACStateColumns, true},
    {"TireInfo", kTireInfoColumns, true},
    {"TireState", kTireStateColumns, true},
};
// clang-format on

}  // namespace schema_detail

// The eight tables in script order; constant, static storage. The catalogue of per-packet
// tables is derived from the entries with per_packet set.
constexpr std::span<const TableDef> SchemaTables() { return schema_detail::kTables; }

// The schema script: one "CREATE TABLE IF NOT EXISTS" statement per table, laid out with tabs
// and line feeds exactly as the stored files keep it (SQLite stores the text from the table
// name through the closing parenthesis). Built once from SchemaTables(); static storage.
std::string_view SchemaScript();

// Runs the schema script on `db` (borrowed, not closed), creating the tables that are missing
// and leaving existing ones, whatever their columns, as they are. Returns the script
// operation's error unchanged; tables created before a failing statement stay.
DbError SetupDatabaseSchema(Database& db);

}  // namespace telemetry
