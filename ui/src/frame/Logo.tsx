export function Logo({ size = 64, className }: { size?: number; className?: string }) {
  return (
    <img
      className={`vk-logo${className ? ` ${className}` : ''}`}
      src="/brand-logo.png"
      width={size}
      height={size}
      alt=""
      draggable={false}
    />
  );
}
