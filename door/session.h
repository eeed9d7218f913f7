// The door session: who the caller is, the line, and the session clock.
#pragma once
#include <cstdint>

#include "pc/serial.h"

constexpr int door_text_size = 81;  // 80 characters and the terminating zero

struct DoorTime {
    int16_t hour, minute, second;
};

struct DoorSession {
    char caller_name[door_text_size];
    char caller_first_name[door_text_size];
    char program_title[door_text_size];
    char caller_location[door_text_size];
    char caller_phone[door_text_size];
    char bbs_name[door_text_size];
    char sysop_name[door_text_size];
    char caller_alias[door_text_size];
    int16_t ansi_enabled;
    int16_t security_level;
    int16_t minutes_allowed;
    int16_t node_number;
    int16_t error_correcting;
    int32_t connect_baud;  // 0: local operation
    int32_t locked_baud;
    int16_t nonstandard_irq;
    int16_t fossil_active;
    char dropfile_dir[door_text_size];
    int16_t com_port;
    DoorTime start_time;
};

extern DoorSession door_session;

// The session record as the program loads it.
DoorSession door_session_defaults();

void door_init(int argc, char** argv);
// What the serial driver is told of the session when the door opens the port.
SerialSettings door_serial_settings();
int16_t door_time_on();
int16_t door_time_left();
void door_exit_handler();
