// The drop-file readers: each fills DoorSession from the file that its BBS
// type leaves in DoorSession.dropfile_dir, or ends the program.
#pragma once

void dropfile_read_gap();     // DOOR.SYS
void dropfile_read_pcb();     // PCBOARD.SYS and USERS
void dropfile_read_sf();      // SFDOORS.DAT
void dropfile_read_rbbs();    // DORINFO1.DEF
void dropfile_read_wc();      // CALLINFO.BBS
void dropfile_read_tribbs();  // TRIBBS.SYS
void dropfile_read_wwiv();    // CHAIN.TXT

using DropfileReader = void (*)();

// The reader of an upper-cased BBS type; nullptr when the type is unknown.
DropfileReader dropfile_reader(const char* bbs_type);
