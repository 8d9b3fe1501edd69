<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>ProfileStore</name>
    <message>
        <source>Your profiles could not be saved.</source>
        <translation>Profilleriniz kaydedilemedi.</translation>
    </message>
    <message>
        <source>Your profiles could not be read.</source>
        <translation>Profilleriniz okunamadı.</translation>
    </message>
</context>
</TS>
