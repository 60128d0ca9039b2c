#include "models/followup.h"

#include "models/fields.h"

namespace models {

void WriteFollowUp(json::Writer& writer, const FollowUp& f) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(f.ID);
  writer.Key("createdAt");
  writer.String(f.CreatedAt.Format());
  writer.Key("customerName");
  writer.String(f.CustomerName);
  writer.Key("dealStatus");
  writer.String(f.DealStatus);
  writer.Key("customerLevel");
  writer.String(f.CustomerLevel);
  writer.Key("industry");
  writer.String(f.Industry);
  writer.Key("followUpTime");
  writer.String(f.FollowUpTime.Format());
  writer.Key("notificationSent");
  writer.Bool(f.NotificationSent);
  writer.EndObject();
}

Status DecodeFollowUp(const json::Value& value, FollowUp* f) {
  const json::Field fields[] = {
      TextField("id", &f->ID),
      TimeField("createdAt", &f->CreatedAt),
      TextField("customerName", &f->CustomerName),
      TextField("dealStatus", &f->DealStatus),
      TextField("customerLevel", &f->CustomerLevel),
      TextField("industry", &f->Industry),
      TimeField("followUpTime", &f->FollowUpTime),
      BoolField("notificationSent", &f->NotificationSent),
  };
  return json::DecodeObject(value, "FollowUp", fields);
}

Status DecodeUpdateFollowUpRequest(const json::Value& value, UpdateFollowUpRequest* r) {
  const json::Field fields[] = {
      OptionalTextField("customerName", &r->CustomerName),
      OptionalTextField("dealStatus", &r->DealStatus),
      OptionalTextField("customerLevel", &r->CustomerLevel),
      OptionalTextField("industry", &r->Industry),
      OptionalTextField("followUpTime", &r->FollowUpTime),
      OptionalBoolField("notificationSent", &r->NotificationSent),
  };
  return json::DecodeObject(value, "UpdateFollowUpRequest", fields);
}

}  // namespace models
